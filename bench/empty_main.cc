// The reference for the utility's start-up time: a program that only starts
// and exits, built with the same compiler, flags and standard library.
int main() { return 0; }

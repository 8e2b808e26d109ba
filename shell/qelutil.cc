// The program entry. Until the host wiring lands this only exits.
int main() { return 0; }

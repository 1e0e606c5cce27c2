// The program's entry point: install the Linux platform, then run.
int main() { return 0; }

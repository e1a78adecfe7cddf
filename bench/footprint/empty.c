// An empty program: what static glibc alone costs, the baseline for the binary size.
int main(void) { return 0; }

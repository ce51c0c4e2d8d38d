// The baseline for the benchmark: a console program that does nothing,
// built with the same toolchain and options as the tool.
int main() { return 0; }

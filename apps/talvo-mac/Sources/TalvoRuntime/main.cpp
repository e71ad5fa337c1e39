// TalvoRuntime: the command-line entry of the host runtime.
int main() { return 0; }

// Process entry: filled in with the command tree.
int main() { return 0; }

// Does nothing and ends at once with exit status 0.
int main() {}

// The program that compiles the test programs' precompiled header once
// (tests/CMakeLists.txt); it does nothing itself.
int main() { return 0; }

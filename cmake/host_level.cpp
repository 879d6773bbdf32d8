// Prints the highest x86-64 level below v4 that the building machine runs:
// the level of the test-only builds of v4-only modules.
#include <cstdio>

int main() {
    __builtin_cpu_init();
    std::puts(__builtin_cpu_supports("x86-64-v3") ? "x86_64_v3" : "x86_64_v2");
    return 0;
}

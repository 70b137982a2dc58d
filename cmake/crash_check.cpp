// A test program that crashes after it has said that it passed: it prints GoogleTest's
// pass line and then makes an access violation, in the middle of its run or, with the
// argument "at-exit", after main has returned. The Windows test run checks with it that
// such a program fails its test (lorrivan_add_crash_check).
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{
void access_violation()
{
    volatile std::uintptr_t nowhere = 0x10; // unknown to the compiler, so a real store
    *reinterpret_cast<volatile int*>(nowhere) = 1;
}

bool crash_at_exit = false;
struct exit_crash {
    ~exit_crash()
    {
        if (crash_at_exit)
            access_violation();
    }
} at_exit;
} // namespace

int main(int argc, char** argv)
{
    std::printf("[  PASSED  ] 1 test.\n");
    std::fflush(stdout);
    if (argc > 1 && std::strcmp(argv[1], "at-exit") == 0) {
        crash_at_exit = true;
        return 0;
    }
    access_violation();
    return 0;
}

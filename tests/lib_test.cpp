// The setup step's own refusals.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib.hpp"
#include "platform/fd.hpp"
#include "platform/secret_store.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace nk {
namespace {

// From now on flock(2) fails with `err` on the calling thread (and threads it starts); the
// rest of the process is untouched.
bool fail_flock_on_this_thread(int err) {
    // Jump offsets count the instructions to skip. The architecture is checked first because
    // system call numbers differ between architectures; anything but x86-64 is allowed through
    // untouched. On x86-64 a call other than flock skips the error return and is allowed, while
    // flock returns `err` from the low 16 bits without running.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & 0xffff)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog const program{static_cast<unsigned short>(std::size(filter)), filter};
    // The order matters: without no_new_privs an unprivileged process may not install a filter.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

TEST(Setup, ADataFolderLockThatFailsForAnotherReasonSaysWhy) {
    test::TempDir const dir;
    Result<std::shared_ptr<AppCtx>> made = fail(AppError::other("not run"));
    // A seccomp filter cannot be removed once installed, so it goes on a short-lived thread and
    // ends with it. The join comes before `made` is read.
    std::thread([&] {
        // A refused filter leaves its own error in `made`, so the comparison below fails visibly
        // instead of the test passing without a failing lock.
        if (!fail_flock_on_this_thread(ENOLCK)) {
            made = fail(AppError::other("seccomp refused"));
            return;
        }
        made = setup({.app = std::make_shared<test::RecordingEmitter>(),
                      .secrets = platform::make_memory_store(),
                      .config_dir = dir / "config",
                      .data_dir = dir / "data"});
    }).join();
    ASSERT_FALSE(made.has_value()) << "set up without its lock";
    auto const lock_file = (dir / "data" / ".nk-instance.lock").string();
    EXPECT_EQ(made.error(), platform::io_error(lock_file, ENOLCK)) << made.error().debug();
    // This Polish fragment means "used by another", which would be a false reason when the lock
    // call itself failed.
    EXPECT_EQ(made.error().message().find("używany przez inny"), std::string::npos);
}

}  // namespace
}  // namespace nk

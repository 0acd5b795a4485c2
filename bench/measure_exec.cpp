// quill_measure_exec RESULT_FILE COMMAND [ARGS...]: runs COMMAND with this
// process's standard streams and writes its exit status and its own rusage
// (user and system seconds, peak RSS in KiB) to RESULT_FILE as one JSON line.
//
// The peak RSS that wait4 reports for a child includes the memory of the
// process it was forked from, so a child forked straight from the Python
// driver would show the interpreter's tens of MiB. This small program forks the
// command from itself, so the floor is its own few hundred KiB.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: quill_measure_exec RESULT_FILE COMMAND [ARGS...]\n", stderr);
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        ::execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 2;
    }
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(out, "{\"exit\": %d, \"user\": %.6f, \"sys\": %.6f, \"maxrss_kib\": %ld}\n", exitCode,
                 static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) * 1e-6,
                 static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6,
                 usage.ru_maxrss);
    std::fclose(out);
    return exitCode;
}

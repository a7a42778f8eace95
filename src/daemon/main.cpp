#include <csignal>
#include <cstdio>
#include <cstdlib>

int main() {
    std::fprintf(stderr, "sorvexd: running\n");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    std::fprintf(stderr, "sorvexd: stopping\n");
    return EXIT_SUCCESS;
}

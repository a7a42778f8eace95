/* The floor for a daemon's start to first reply: a C program that makes its runtime folders,
 * listens on a Unix socket, accepts one client, reads one frame and answers it with an empty
 * reply frame. argv[1] is the root; the socket is <root>/run/qlm/<argv[2]>. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static int readAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0)
            return -1;
        p += got;
        n -= (size_t)got;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    char path[sizeof(((struct sockaddr_un*)0)->sun_path)];
    snprintf(path, sizeof path, "%s/run", argv[1]);
    mkdir(path, 0755);
    snprintf(path, sizeof path, "%s/run/qlm", argv[1]);
    mkdir(path, 0755);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/run/qlm/%s", argv[1], argv[2]);
    int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0 || bind(listening, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listening, 16) != 0)
        return 1;
    int client = accept(listening, NULL, NULL);
    uint8_t header[32];
    if (client < 0 || readAll(client, header, sizeof header) != 0)
        return 1;
    uint32_t length;
    memcpy(&length, header + 12, 4);
    static uint8_t body[4 * 1024 * 1024];
    if (length > sizeof body || readAll(client, body, length) != 0)
        return 1;
    /* The reply: same magic and version, flags = reply, no body, answering the request's id. */
    uint8_t reply[32];
    memcpy(reply, header, 6);
    const uint16_t flags = 1;
    memcpy(reply + 6, &flags, 2);
    memset(reply + 8, 0, 16);
    memcpy(reply + 24, header + 16, 8);
    if (write(client, reply, sizeof reply) != (ssize_t)sizeof reply)
        return 1;
    pause();
    return 0;
}

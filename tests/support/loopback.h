// SPDX-License-Identifier: MIT
// A plain TCP connection to a server of the monitor's on loopback, for its tests and benchmarks.
#ifndef LINEBOX_TESTS_SUPPORT_LOOPBACK_H
#define LINEBOX_TESTS_SUPPORT_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// The connected socket, or -1 when the server refused.
inline int ConnectToLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

#endif  // LINEBOX_TESTS_SUPPORT_LOOPBACK_H

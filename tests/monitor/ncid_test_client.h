// SPDX-License-Identifier: MIT
// An NCID client as the protocol's description has one: it connects, reads the server's lines
// and takes a call line apart into its field pairs. For the tests of the NCID server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

class NcidTestClient {
public:
    NcidTestClient() = default;
    NcidTestClient(const NcidTestClient&) = delete;
    NcidTestClient& operator=(const NcidTestClient&) = delete;
    ~NcidTestClient() { Close(); }

    // Connects to 127.0.0.1:port; false when refused.
    bool Connect(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool Send(const std::string& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next line without its end, within `ms`; false on time-out or when the server closed
    // the connection (then Closed() is true).
    bool ReadLine(std::string* line, int ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line->empty() && line->back() == '\r') {
                    line->pop_back();
                }
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Reads lines until one starts with `prefix`; the lines before it go to `before`.
    bool ReadUntil(const std::string& prefix, std::string* found, std::string* before = nullptr) {
        std::string line;
        while (ReadLine(&line)) {
            if (line.rfind(prefix, 0) == 0) {
                *found = line;
                return true;
            }
            if (before != nullptr) {
                *before += line + "\n";
            }
        }
        return false;
    }

    // True when the server has closed the connection within `ms` (data before it is read and
    // dropped).
    bool WaitClosed(int ms = 10000) {
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!closed_ && std::chrono::steady_clock::now() < until) {
            ReadLine(&line, 100);
        }
        return closed_;
    }

    bool Closed() const { return closed_; }
    int fd() const { return fd_; }

    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    // The field pairs of a call line "TYPE: *LABEL*data*LABEL*data*" (or of the part after
    // "***" of a message line), by label.
    static std::map<std::string, std::string> Fields(const std::string& line) {
        std::map<std::string, std::string> fields;
        size_t start = line.find("***");
        start = start == std::string::npos ? line.find('*') : start + 2;
        if (start == std::string::npos) {
            return fields;
        }
        size_t at = start + 1;
        while (at < line.size()) {
            size_t labelEnd = line.find('*', at);
            if (labelEnd == std::string::npos) {
                break;
            }
            size_t dataEnd = line.find('*', labelEnd + 1);
            if (dataEnd == std::string::npos) {
                break;
            }
            fields[line.substr(at, labelEnd - at)] =
                line.substr(labelEnd + 1, dataEnd - labelEnd - 1);
            at = dataEnd + 1;
        }
        return fields;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string buffer_;
};

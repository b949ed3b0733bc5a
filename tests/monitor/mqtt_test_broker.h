// SPDX-License-Identifier: MIT
// A real MQTT broker for tests, Debian's mosquitto started on a free port with a configuration
// of its own, and a subscriber that reads what it carries.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr const char* kBroker = "/usr/sbin/mosquitto";

inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// A mosquitto of the test's own: loopback only, anonymous, its sessions kept in a folder of
// the test's across a restart (so that a subscriber misses nothing while it reconnects).
class Broker {
public:
    // `more` is appended to the configuration (another listener, say).
    explicit Broker(int port, const std::string& more = "") : port_(port) {
        char folder[] = "/tmp/linebox-mqtt-XXXXXX";
        folder_ = mkdtemp(folder);
        chmod(folder_.c_str(), 0777);  // run as root, mosquitto writes as its own user
        config_ = folder_ + "/mosquitto.conf";
        std::ofstream(config_) << "listener " << port << " 127.0.0.1\n"
                               << "allow_anonymous true\nlog_dest none\n"
                               << "persistence true\npersistence_location " << folder_ << "/\n"
                               << more;
    }
    // A folder of the broker's own, for files its configuration names.
    const std::string& folder() const { return folder_; }
    ~Broker() {
        Stop();
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    bool Start() {
        pid_ = fork();
        if (pid_ == 0) {
            execl(kBroker, kBroker, "-c", config_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            if (Accepts(port_)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // While stopped: forgets the sessions and retained messages it saved.
    void Forget() { std::remove((folder_ + "/mosquitto.db").c_str()); }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }

private:
    int port_;
    pid_t pid_ = -1;
    std::string folder_;
    std::string config_;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained;
};

// Subscribes to everything, again after each reconnect, and keeps what arrives.
class Subscriber {
public:
    // With an `id`, the broker keeps the subscription and what arrives for it while it is away.
    explicit Subscriber(int port, const char* id = nullptr) {
        mosquitto_lib_init();
        client_ = mosquitto_new(id, id == nullptr, this);
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void*, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, "#", 1);
            }
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> hold(s->lock_);
            ++s->subscriptions_;
            s->changed_.notify_all();
        });
        mosquitto_message_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* message) {
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> hold(s->lock_);
                s->received_.push_back({message->topic,
                                        std::string(static_cast<const char*>(message->payload),
                                                    static_cast<size_t>(message->payloadlen)),
                                        message->retain});
                s->changed_.notify_all();
            });
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_connect_async(client_, "127.0.0.1", port, 30);
        mosquitto_loop_start(client_);
    }
    ~Subscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    // Waits for the (count)th subscription to be granted.
    bool Subscribed(int count = 1) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return subscriptions_ >= count; });
    }
    // The payloads on `topic`, waiting until there are at least `count`.
    std::vector<std::string> On(const std::string& topic, size_t count) {
        return WaitOn(topic, [count](const std::vector<std::string>& payloads) {
            return payloads.size() >= count;
        });
    }
    // Waits until `payload` arrived on `topic`; all that arrived there until then.
    std::vector<std::string> Until(const std::string& topic, const std::string& payload) {
        return WaitOn(topic, [&payload](const std::vector<std::string>& payloads) {
            return !payloads.empty() && payloads.back() == payload;
        });
    }
    bool Has(const std::string& topic) {
        return !WaitOn(topic, [](const std::vector<std::string>&) { return true; }).empty();
    }

private:
    // The payloads on `topic` once `done` holds for them, or after 30 s.
    template <typename Done>
    std::vector<std::string> WaitOn(const std::string& topic, Done done) {
        std::unique_lock<std::mutex> hold(lock_);
        std::vector<std::string> payloads;
        changed_.wait_for(hold, std::chrono::seconds(30), [&] {
            payloads.clear();
            for (const Received& r : received_) {
                if (r.topic == topic) {
                    payloads.push_back(r.payload);
                }
            }
            return done(payloads);
        });
        return payloads;
    }

    mosquitto* client_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    int subscriptions_ = 0;
};

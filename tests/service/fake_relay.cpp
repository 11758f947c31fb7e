// A stand-in for the relay program in probe tests: fake_relay MODE PORT.
//   answer    answers every Binding request
//   late      binds only after 400 ms, then answers
//   wrong-id  answers with a changed transaction id
//   silent    reads and never answers
//   exit      exits at once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Started as the real relay ("serve --listen 127.0.0.1:PORT ..."), it takes its mode from
// FAKE_RELAY_MODE (default: answer) and writes its command line to FAKE_RELAY_ARGS when set.
// With FAKE_RELAY_FDS set it writes there the descriptors above 2 it was started with.
int main(int argc, char** argv) {
    if (const char* out = std::getenv("FAKE_RELAY_FDS")) {
        std::string inherited;
        for (int fd = 3; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1) inherited += std::to_string(fd) + "\n";
        FILE* f = std::fopen(out, "w");
        if (f) {
            std::fputs(inherited.c_str(), f);
            std::fclose(f);
        }
    }
    if (argc < 3) return 2;
    std::string mode = argv[1];
    std::string port_text = argv[2];
    if (mode == "serve") {
        const char* m = std::getenv("FAKE_RELAY_MODE");
        mode = m ? m : "answer";
        for (int i = 1; i + 1 < argc; ++i)
            if (std::string(argv[i]) == "--listen")
                port_text = std::string(argv[i + 1]).substr(std::string(argv[i + 1]).rfind(':') + 1);
        if (const char* out = std::getenv("FAKE_RELAY_ARGS")) {
            FILE* f = std::fopen(out, "w");
            for (int i = 1; f && i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
            if (f) std::fclose(f);
        }
    }
    if (mode == "exit") return 0;
    if (mode == "late") usleep(400000);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port_text.c_str())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    for (int i = 0; i < 100000; ++i) {
        unsigned char buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 20 || mode == "silent") continue;
        buf[0] = 0x01;
        buf[1] = 0x01;
        if (mode == "wrong-id") buf[19] ^= 0xff;
        sendto(fd, buf, 20, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    return 0;
}

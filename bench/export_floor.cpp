// Not the service: the I/O a plain export cannot do without, for the export
// benchmark's yardstick. For each connection it reads one POST body of
// Content-Length bytes, writes a temporary file of `ratio` times as many bytes
// as they arrive (a document is about three times its body), then answers 200
// with the file by sendfile and closes. No parsing, no XML: what is left of an
// export's time once those are free.
//
//   export_floor PORT DIR [RATIO]    (DIR holds the temporary files; RATIO 3.107)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Serves one connection; false on an error worth stopping for.
bool Serve(int conn, const std::string& dir, double ratio) {
  std::vector<char> in(256 << 10);
  const std::vector<char> doc(1 << 20, 'x');
  std::string head;
  std::size_t body_in_head = 0;
  for (;;) {
    const ssize_t n = recv(conn, in.data(), in.size(), 0);
    if (n <= 0) return true;
    head.append(in.data(), static_cast<std::size_t>(n));
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      body_in_head = head.size() - end - 4;
      head.resize(end);
      break;
    }
  }
  const char* cl = strcasestr(head.c_str(), "content-length:");
  if (cl == nullptr) return true;
  const std::size_t length = std::strtoull(cl + 15, nullptr, 10);
  std::string path = dir + "/export-floor-XXXXXX";
  const int file = mkstemp(path.data());
  if (file < 0) return perror("mkstemp"), false;
  unlink(path.c_str());
  std::size_t got = body_in_head;
  double owed = static_cast<double>(got) * ratio;
  bool ok = true;
  const auto write_owed = [&](bool all) {
    while (ok && (owed >= static_cast<double>(doc.size()) || (all && owed >= 1))) {
      const std::size_t k = std::min(doc.size(), static_cast<std::size_t>(owed));
      if (write(file, doc.data(), k) != static_cast<ssize_t>(k)) ok = false;
      owed -= static_cast<double>(k);
    }
  };
  while (ok && got < length) {
    const ssize_t n = recv(conn, in.data(), std::min(in.size(), length - got), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    owed += static_cast<double>(n) * ratio;
    write_owed(false);
  }
  write_owed(true);
  if (!ok) return perror("write"), close(file), false;
  const off_t size = lseek(file, 0, SEEK_END);
  off_t off = 0;
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  if (send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size()))
    while (off < size && sendfile(conn, file, &off, static_cast<std::size_t>(size - off)) > 0) {
    }
  close(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: export_floor PORT DIR [RATIO]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];
  const double ratio = argc > 3 ? std::atof(argv[3]) : 3.107;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
    perror("listen");
    return 1;
  }
  for (;;) {
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    const bool go_on = Serve(conn, dir, ratio);
    close(conn);
    if (!go_on) return 1;
  }
}

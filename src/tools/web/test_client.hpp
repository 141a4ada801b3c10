#pragma once
// A tiny blocking HTTP/1.1 client over one kept-alive connection, for tests that
// talk to a real server on loopback.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

namespace tools::web {

class TestClient {
 public:
  struct Response {
    int status = 0;
    std::string body;
    boost::beast::http::fields headers;
    bool chunked = false;
    std::string error;  // set when the response could not be read
  };

  explicit TestClient(std::uint16_t port) : sock_(io_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  void SendRaw(std::string_view data) { boost::asio::write(sock_, boost::asio::buffer(data.data(), data.size())); }

  Response Read() {
    Response out;
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    boost::beast::http::read(sock_, buffer_, parser, ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
    auto& m = parser.get();
    out.status = static_cast<int>(m.result_int());
    out.body = m.body();
    out.headers = m.base();
    out.chunked = parser.chunked();
    return out;
  }

  Response Do(const std::string& method, const std::string& target, const std::string& body = {},
              const std::string& extra_headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    SendRaw(req);
    return Read();
  }

  // True when the server closed the connection (a read gets EOF).
  bool ServerClosed() {
    char c;
    boost::system::error_code ec;
    sock_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  boost::asio::ip::tcp::socket& Socket() { return sock_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace tools::web

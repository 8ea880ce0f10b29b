// A peer on loopback that behaves as no store does, for the transport tests:
// one that accepts connections and never says a word, or one that answers
// every request with the same bytes over TLS. It stops with the object.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace curltest {

class ScriptedPeer {
public:
    // Accepts, and holds every connection without a byte.
    ScriptedPeer() { start(); }
    // Answers each request of each connection with answer, over TLS with
    // this certificate, then closes the connection.
    ScriptedPeer(const std::string& certFile, const std::string& keyFile, std::string answer)
        : tls_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)),
          answer_(std::move(answer)) {
        tls_->use_certificate_chain_file(certFile);
        tls_->use_private_key_file(keyFile, boost::asio::ssl::context::pem);
        start();
    }
    ~ScriptedPeer() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    unsigned short port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    using tcp = boost::asio::ip::tcp;
    using TlsStream = boost::asio::ssl::stream<tcp::socket>;

    void start() {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            if (tls_ == nullptr) {
                held_.push_back(std::move(socket));
            } else {
                answer(std::make_shared<TlsStream>(std::move(socket), *tls_));
            }
            accept();
        });
    }
    void answer(std::shared_ptr<TlsStream> stream) {
        stream->async_handshake(boost::asio::ssl::stream_base::server, [this, stream](boost::system::error_code ec) {
            if (ec) return;
            auto request = std::make_shared<boost::asio::streambuf>();
            boost::asio::async_read_until(
                *stream, *request, "\r\n\r\n", [this, stream, request](boost::system::error_code ec, size_t) {
                    if (ec) return;
                    boost::asio::async_write(*stream, boost::asio::buffer(answer_),
                                             [stream](boost::system::error_code, size_t) {
                                                 boost::system::error_code ignored;
                                                 stream->lowest_layer().close(ignored);
                                             });
                });
        });
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::string answer_;
    std::vector<tcp::socket> held_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace curltest

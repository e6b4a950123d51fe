#pragma once
// The short names the server's own files give Asio and Beast.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

namespace tavik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

}  // namespace tavik::http

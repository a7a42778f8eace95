// kqm_client: sends one request to the container manager and prints its reply.
//
//     kqm_client [request.plist]
//
// The request is a property list dictionary (XML or binary) read from the file, or from standard
// input without one; the reply is printed as an XML property list. Exit status: 0 with a reply,
// 1 for a request that cannot be read, 2 when no reply came (the daemon cancelled the connection,
// or could not be reached).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "containers/client/command_client.h"
#include "platform/plist.h"

namespace {

constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;

int run(int argc, char** argv) {
    using svx::platform::Value;
    if (argc > 2) {
        std::cerr << "usage: kqm_client [request.plist]\n";
        return 1;
    }
    std::string text;
    if (argc == 2) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::cerr << "kqm_client: cannot read " << argv[1] << "\n";
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    }
    if (text.size() > kMaxRequestBytes) {
        std::cerr << "kqm_client: the request is larger than " << kMaxRequestBytes << " bytes\n";
        return 1;
    }
    auto decoded = svx::platform::plist::decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!decoded || !decoded->asDict()) {
        std::cerr << "kqm_client: the request is not a property list dictionary\n";
        return 1;
    }
    auto client = svx::containers::KqmCommandClient::connect();
    if (!client) {
        std::cerr << "kqm_client: " << client.error().localizedDescription() << "\n";
        return 2;
    }
    auto reply = (*client)->send(*decoded->asDict());
    if (!reply) {
        std::cerr << "kqm_client: no reply: " << reply.error().localizedDescription() << "\n";
        return 2;
    }
    auto xml = svx::platform::plist::encodeXML(Value(std::move(*reply)));
    if (!xml) {
        std::cerr << "kqm_client: the reply cannot be printed: " << xml.error().localizedDescription()
                  << "\n";
        return 2;
    }
    std::cout << *xml;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}

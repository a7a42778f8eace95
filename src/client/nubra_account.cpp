#include "client/nubra_account.h"

#include "client/daemon_connection.h"

namespace svx {

using platform::Value;

bool SVXNubraSignIn(const std::string& userName, const std::optional<std::string>& authToken,
                    const std::optional<std::string>& password, const Value::Dict& accountInfo,
                    const Value& accountStatus) {
    return SVXDaemonConnection::sharedInstance().call(
        "nubraSignInWithUserName:authToken:password:accountInfo:accountStatus:",
        {Value(userName), authToken ? Value(*authToken) : Value(), password ? Value(*password) : Value(),
         Value(accountInfo), accountStatus});
}

bool SVXNubraUpdate(const std::string& userName, const Value::Dict& accountInfo) {
    return SVXDaemonConnection::sharedInstance().call("nubraUpdateForUserName:accountInfo:",
                                                      {Value(userName), Value(accountInfo)});
}

bool SVXNubraSignOut() {
    return SVXDaemonConnection::sharedInstance().call("nubraSignOut", {});
}

}  // namespace svx

// The request signature: HMAC-SHA1 of the string to sign, keyed with the
// Base64-decoded shared secret, sent as Base64 text. Only this module and its
// Base64 touch OpenSSL.
#pragma once

#include <string>

class Base64 {
public:
    virtual ~Base64();

    // The decoded bytes, zero bytes included; fewer or none for text that is
    // not valid Base64.
    static std::string decode(const std::string& text);
    // Base64 text with a line feed after every 64 characters, none at the end.
    static std::string encode(const std::string& bytes);
};

class AtmosAuth {
public:
    AtmosAuth(const std::string& data, const std::string& secret);
    virtual ~AtmosAuth();

    // The 20 raw digest bytes of HMAC-SHA1 over data keyed with the decoded secret.
    static std::string hmacSha1(const std::string& data, const std::string& secret);
    // Base64 of hmacSha1 of this signature's data and secret: 28 characters.
    std::string sign() const;

private:
    std::string data;
    std::string secret;
};

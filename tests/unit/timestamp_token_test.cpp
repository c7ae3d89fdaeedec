#include "core/formats/timestamp_token.h"

#include <gtest/gtest.h>
#include <openssl/ts.h>

#include <memory>

#include "core/formats/http_post.h"

namespace certwright {
namespace {

struct RequestFree {
  void operator()(TS_REQ* request) const { TS_REQ_free(request); }
};

// The request is one an authority reads back: SHA-256 imprint of the signature, our nonce,
// certReq set, and a fresh nonce each time.
TEST(TimestampToken, RequestCarriesImprintNonceAndCertReq) {
  const TimestampRequest first = timestamp_request("signature bytes");
  const auto* next = reinterpret_cast<const unsigned char*>(first.der.data());
  const std::unique_ptr<TS_REQ, RequestFree> parsed(
      d2i_TS_REQ(nullptr, &next, static_cast<long>(first.der.size())));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(TS_REQ_get_version(parsed.get()), 1);
  EXPECT_EQ(TS_REQ_get_cert_req(parsed.get()), 1);
  TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(parsed.get());
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
  EXPECT_EQ(OBJ_obj2nid(algorithm), NID_sha256);
  const ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(imprint);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                        static_cast<std::size_t>(ASN1_STRING_length(digest))),
            first.imprint);
  // SHA-256("signature bytes")
  EXPECT_EQ(static_cast<unsigned char>(first.imprint[0]), 0xf4);
  std::uint64_t nonce = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&nonce, TS_REQ_get_nonce(parsed.get())), 1);
  EXPECT_EQ(nonce, first.nonce);
  EXPECT_NE(timestamp_request("signature bytes").nonce, first.nonce);
}

// Answers that are no granted token fail with the authority's status or the parser's reason,
// before any signature is looked at.
TEST(TimestampToken, AnswersWithoutATokenAreRefused) {
  const TimestampRequest request = timestamp_request("s");
  struct Case {
    std::string answer;
    std::string error;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"not DER at all", "not a time-stamp response"},
      {"\x30\x05\x30\x03\x02\x01\x02"s, "status rejection"},
      {"\x30\x05\x30\x03\x02\x01\x03"s, "status waiting"},
      {"\x30\x05\x30\x03\x02\x01\x00"s, "not a time-stamp response"},  // granted, no token
      {"\x30\x05\x30\x03\x02\x01\x02\x00"s, "not a time-stamp response (bytes after its end)"},
      {"\x30\x10\x30\x0e\x02\x01\x02\x30\x09\x0c\x07no room"s, "status rejection: \"no room\""},
  };
  for (const Case& c : cases) {
    const auto checked = check_timestamp_reply(c.answer, request);
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error().message.substr(0, c.error.size()), c.error);
    EXPECT_FALSE(verify_timestamp(c.answer, "s", {}));
  }
}

TEST(TimestampToken, PemCertificates) {
  EXPECT_EQ(read_pem_certificates("").error().message, "no PEM CERTIFICATE block");
  EXPECT_EQ(read_pem_certificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
                .error()
                .message.substr(0, 26),
            "certificate 1 is unreadabl");
}

// Credentials in a URL are never shown: user, password, query and fragment go.
TEST(HttpPost, ShownUrlHasNoCredentials) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const Case cases[] = {
      {"https://tsa.example/tsr", "https://tsa.example/tsr"},
      {"https://user:secret@tsa.example:8443/a/tsr?key=k#f", "https://tsa.example:8443/a/tsr"},
      {"http://token@127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"not a url", "(unreadable URL)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace certwright

// The login body decoder: every accepted variant and every kind of broken
// input, including inputs built to exhaust a recursive parser.
#include "api/handlers.h"

#include <gtest/gtest.h>

namespace tamberlo::api {
namespace {

// One body with the answer it must give. The comparison loop reads want without testing it, so a
// row in the accepted table needs a value there; bodies that must not decode go in the name and
// body pairs of the Refused test.
struct Case {
  std::string name;
  std::string body;
  std::optional<LoginRequest> want; // nullopt: the body does not decode
};

// The password defaults to the empty text, so a row written as creds("ada") also checks that the
// decoder left the password empty.
LoginRequest creds(std::string user, std::string pass = {}) {
  return LoginRequest{std::move(user), std::move(pass)};
}

// U+FFFD in UTF-8, the replacement character. The decoder puts one in for each bad byte, not one
// for each bad sequence: the two bytes C0 AF give two of them, and the encoded surrogate ED A0 80
// gives three.
const std::string kFFFD = "\xEF\xBF\xBD";

// The object around the lists is a level too, so nested(9999) is 10000 levels deep and still
// decodes, while nested(10000) is one level more and is refused. The username comes after the
// brackets, so it is found only if the decoder gets through the whole nest and carries on behind
// it.
std::string nested(std::size_t depth) {
  return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"username\":\"deep\"}";
}

TEST(LoginBody, Accepted) {
  // Decoding ends with the first complete value, so whatever follows it is ignored, even "null{]".
  // Keys match by case folding, where U+017F counts as s; a null leaves its field as it was, so
  // "a" followed by null stays "a". The literal with the long s is split before "ername" because a
  // hex escape takes in every hex digit after it, and the e would become part of the byte. A text
  // holding a NUL needs its length given, or it would end at the NUL.
  const std::vector<Case> cases = {
      {"plain", R"({"username":"ada","password":"pw"})", creds("ada", "pw")},
      {"white space around", " \t\r\n{ \"username\" : \"ada\" ,\n\"password\":\"pw\" } ",
       creds("ada", "pw")},
      {"extra keys of every kind",
       R"({"remember":true,"username":"ada","n":-0.5e+10,"o":{"a":[1,{},[],null,false,"s"]},"password":"pw","z":0})",
       creds("ada", "pw")},
      {"capitalised keys", R"({"Username":"ada","PASSWORD":"pw"})", creds("ada", "pw")},
      {"escaped key", R"({"user\u006eame":"ada"})", creds("ada")},
      {"long s folds to s",
       "{\"u\xC5\xBF"
       "ername\":\"ada\",\"pa\xC5\xBF\xC5\xBFword\":\"pw\"}",
       creds("ada", "pw")},
      {"other letters do not fold", "{\"\xC3\xBCsername\":\"ada\"}", creds("")},
      {"unknown keys ignored", R"({"user":"ada","user name":"x","usernames":"y"})", creds("")},
      {"last duplicate wins", R"({"username":"a","USERNAME":"b"})", creds("b")},
      {"null keeps the earlier value", R"({"username":"a","username":null})", creds("a")},
      {"null fields", R"({"username":null,"password":null})", creds("")},
      {"empty object", "{}", creds("")},
      {"null body", "null", creds("")},
      {"null then anything", "null{]", creds("")},
      {"null glued to text", "nullx", creds("")},
      {"trailing second value", R"({"username":"ada"}{"username":"eve"})", creds("ada")},
      {"trailing garbage", "{\"username\":\"ada\"}}]\xff garbage", creds("ada")},
      {"escapes", R"({"username":"a\"\\\/\b\f\n\r\t\u00e9\u20AC"})",
       creds("a\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC")},
      {"surrogate pair", R"({"username":"\ud83c\udfb5"})", creds("\xF0\x9F\x8E\xB5")},
      {"lone high surrogate", R"({"username":"\ud800x"})", creds(kFFFD + "x")},
      {"lone low surrogate", R"({"username":"\udc00"})", creds(kFFFD)},
      {"high then other escape", R"({"username":"\ud800\u0041"})", creds(kFFFD + "A")},
      {"two high surrogates", R"({"username":"\ud800\ud800\udc00"})",
       creds(kFFFD + "\xF0\x90\x80\x80")},
      {"escaped NUL", R"({"username":"a\u0000b"})", creds(std::string("a\0b", 3))},
      {"valid UTF-8 kept", "{\"username\":\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x8E\xB5\"}",
       creds("\xC3\xBC\xE2\x82\xAC\xF0\x9F\x8E\xB5")},
      {"invalid byte", "{\"username\":\"a\xFF\"}", creds("a" + kFFFD)},
      {"overlong encoding", "{\"username\":\"\xC0\xAF\"}", creds(kFFFD + kFFFD)},
      {"encoded surrogate", "{\"username\":\"\xED\xA0\x80\"}", creds(kFFFD + kFFFD + kFFFD)},
      {"truncated sequence", "{\"username\":\"\xE2\x82\"}", creds(kFFFD + kFFFD)},
      {"beyond U+10FFFF", "{\"username\":\"\xF4\x90\x80\x80\"}",
       creds(kFFFD + kFFFD + kFFFD + kFFFD)},
      {"invalid UTF-8 in an ignored value", "{\"x\":\"\xFF\",\"username\":\"ada\"}", creds("ada")},
      {"huge number in an ignored value", R"({"x":1e999999,"username":"ada"})", creds("ada")},
      {"nesting at the limit", nested(9999), creds("deep")},
  };
  for (const auto &c : cases) {
    // Puts the row's name into the failure message, since the line number is the same for all
    // rows.
    SCOPED_TRACE(c.name);
    auto got = decodeLoginRequest(c.body);
    // Stops the whole test at the first body that does not decode, because the next lines read
    // through the optional; rows after that one are then not run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Username, c.want->Username);
    EXPECT_EQ(got->Password, c.want->Password);
  }
}

TEST(LoginBody, Refused) {
  // Values under ignored keys must still be well formed, so 01 or a trailing comma below "x"
  // refuses the body although no field is involved. A field of the wrong type refuses it too, even
  // when the other field is good. The raw NUL row gives its length of 18 bytes so that the text
  // runs on past the NUL to the closing brace. The unclosed run of 60000 brackets must end in a
  // plain refusal and not in an exhausted stack.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"white space only", " \n\t"},
      {"byte order mark", "\xEF\xBB\xBF{\"username\":\"ada\"}"},
      {"array", R"([{"username":"ada"}])"},
      {"string", R"("ada")"},
      {"number", "12"},
      {"true", "true"},
      {"broken null", "nul"},
      {"upper-case null", "NULL"},
      {"unclosed object", R"({"username":"ada")"},
      {"open brace only", "{"},
      {"trailing comma", R"({"username":"ada",})"},
      {"missing colon", R"({"username" "ada"})"},
      {"bare key", R"({username:"ada"})"},
      {"single quotes", R"({'username':'ada'})"},
      {"number key", R"({1:"ada"})"},
      {"missing value", R"({"username":})"},
      {"unterminated string", R"({"username":"ada)"},
      {"raw control character", "{\"username\":\"a\tb\"}"},
      {"raw NUL", std::string("{\"username\":\"a\0b\"}", 18)},
      {"bad escape", R"({"username":"a\q"})"},
      {"short unicode escape", R"({"username":"\u12"})"},
      {"bad hex after a high surrogate", R"({"username":"\ud800\uzzzz"})"},
      {"number for a field", R"({"username":1,"password":"pw"})"},
      {"boolean for a field", R"({"username":"ada","password":true})"},
      {"list for a field", R"({"password":["pw"]})"},
      {"object for a field", R"({"username":{"name":"ada"}})"},
      {"capitalised key with a number", R"({"USERNAME":1})"},
      {"leading zero", R"({"x":01})"},
      {"lone minus", R"({"x":-})"},
      {"dot without digits", R"({"x":1.})"},
      {"exponent without digits", R"({"x":1e})"},
      {"leading dot", R"({"x":.5})"},
      {"plus sign", R"({"x":+1})"},
      {"NaN", R"({"x":NaN})"},
      {"broken literal", R"({"x":tru})"},
      {"trailing comma in a list", R"({"x":[1,]})"},
      {"missing comma in a list", R"({"x":[1 2]})"},
      {"member without value", R"({"x":{"a"}})"},
      {"trailing comma in an object", R"({"x":{"a":1,}})"},
      {"mismatched brackets", R"({"x":[1}})"},
      {"unclosed nested list", R"({"x":[[1])"},
      {"nesting beyond the limit", nested(10000)},
      {"very deep nesting", "{\"x\":" + std::string(60000, '[')},
      {"very deep objects", std::string(30000, '{')},
  };
  for (const auto &[name, body] : cases) {
    SCOPED_TRACE(name);
    // Only the lack of a result is checked; the decoder gives no reason that could be compared.
    EXPECT_FALSE(decodeLoginRequest(body).has_value());
  }
}

} // namespace
} // namespace tamberlo::api

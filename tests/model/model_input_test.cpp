/*
 * Pins down how chat messages with typed parts are turned into the OpenAI message format, and how
 * system messages after the first position are folded into user messages. The encoder tests
 * compare whole JSON values or exact error texts, so a change in wording, key set or order of
 * checks shows up here. The folding and attachment tests call their functions directly and do not
 * depend on the encoder. Small builders make the messages, and most cases sit in tables whose
 * failures print the case name or the data.
 */
#include "model/model_input.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qm::modelinput {
namespace {

using nlohmann::json;

// Returns the refusal text, or a marker that matches no expected error when the input is accepted.
// Only std::runtime_error is caught: a JSON library exception does not derive from it, so it
// escapes and fails the test instead of passing for a refusal.
std::string encodeError(const json& messages, bool allowImages = true) {
  try {
    encodeOpenAiMessages(messages, allowImages);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

json userWithParts(json parts) { return json::array({{{"role", "user"}, {"parts", std::move(parts)}}}); }

// The attachmentId is there to show that it is dropped: no expected output contains it.
json imagePart(const std::string& mime, const std::string& data) {
  return {{"type", "ATTACHMENT"}, {"attachmentId", "att_1"}, {"mimeType", mime}, {"dataBase64", data}};
}

json withDetail(json part, json detail) {
  part["detail"] = std::move(detail);
  return part;
}

TEST(ModelInputEncode, MessagesWithoutPartsPassUnchanged) {
  EXPECT_EQ(encodeOpenAiMessages(json::array(), false), json::array());
  // The last message has padding around its role, a null parts and an unknown key. A null parts
  // counts as absent, so the message is left as it is and the role is not trimmed in the output.
  json list = json::array({
      {{"role", "system"}, {"content", "be brief"}},
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls",
        json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}},
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "done"}},
      {{"role", "  user "}, {"content", "x"}, {"parts", nullptr}, {"seq", 7}},
  });
  EXPECT_EQ(encodeOpenAiMessages(list, false), list);
  EXPECT_EQ(encodeOpenAiMessages(list, true), list);
}

TEST(ModelInputEncode, RefusalTable) {
  const std::string ok4 = "QUJD";
  json parts65 = json::array();
  for (int i = 0; i < 65; ++i) parts65.push_back(42);  // malformed, yet the count is tested first
  json parts64 = json::array();
  for (int i = 0; i < 64; ++i) parts64.push_back({{"type", "text"}, {"text", "x"}});

  struct Case {
    const char* name;
    json messages;
    bool allowImages;
    std::string error;
  };
  // Several rows fix the order of the checks as well as the texts. The part count is tested before
  // the parts themselves, and the image permission before mimeType, since the refused attachment
  // has neither mimeType nor data. Types are trimmed and lowercased first, so " IMAGE " is
  // reported as image, which is not a part type here; pictures come in as attachment. An empty
  // text is valid, so the row with a 5 fails at parts[1], not parts[0].
  const Case cases[] = {
      {"not an array", json::object(), true, "messages must be an array"},
      {"message not object", json::array({{{"role", "user"}}, "hi"}), true, "messages[1]: message must be an object"},
      {"role missing", json::array({{{"content", "x"}}}), true, "messages[0]: role must be a non-blank string"},
      {"role blank", json::array({{{"role", "   "}}}), true, "messages[0]: role must be a non-blank string"},
      {"role number", json::array({{{"role", 3}}}), true, "messages[0]: role must be a non-blank string"},
      {"parts empty", userWithParts(json::array()), true, "messages[0]: parts must be a non-empty array"},
      {"parts string", userWithParts("abc"), true, "messages[0]: parts must be a non-empty array"},
      {"65 parts", userWithParts(parts65), true, "messages[0]: parts exceeds 64 entries"},
      {"part not object", userWithParts(json::array({{{"type", "text"}, {"text", ""}}, 5})), true,
       "messages[0].parts[1]: part must be an object"},
      {"type blank", userWithParts(json::array({{{"type", " "}}})), true,
       "messages[0].parts[0]: type must be a non-blank string"},
      {"text missing", userWithParts(json::array({{{"type", "text"}}})), true,
       "messages[0].parts[0]: TEXT.text must be a string"},
      {"text number", userWithParts(json::array({{{"type", "Text"}, {"text", 1}}})), true,
       "messages[0].parts[0]: TEXT.text must be a string"},
      {"type image", userWithParts(json::array({{{"type", " IMAGE "}}})), true,
       "messages[0].parts[0]: unsupported part type: image"},
      {"images not allowed", userWithParts(json::array({{{"type", "attachment"}}})), false,
       "messages[0].parts[0]: the selected model does not support IMAGE input"},
      {"mime missing", userWithParts(json::array({{{"type", "attachment"}, {"dataBase64", ok4}}})), true,
       "messages[0].parts[0]: mimeType must be a non-blank string"},
      {"mime bare", userWithParts(json::array({imagePart("image/", ok4)})), true,
       "messages[0].parts[0]: mimeType must be a valid image/* media type"},
      {"mime parameter", userWithParts(json::array({imagePart("image/png; q=1", ok4)})), true,
       "messages[0].parts[0]: mimeType must be a valid image/* media type"},
      {"mime other type", userWithParts(json::array({imagePart("text/plain", ok4)})), true,
       "messages[0].parts[0]: mimeType must be a valid image/* media type"},
      {"data missing", userWithParts(json::array({{{"type", "attachment"}, {"mimeType", "image/png"}}})), true,
       "messages[0].parts[0]: dataBase64 must be a non-blank string"},
      {"detail medium", userWithParts(json::array({withDetail(imagePart("image/png", ok4), "medium")})), true,
       "messages[0].parts[0]: detail must be auto, low, or high"},
      {"second message", json::array({{{"role", "user"}, {"content", "x"}}, {{"role", ""}}}), true,
       "messages[1]: role must be a non-blank string"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeError(c.messages, c.allowImages), c.error) << c.name;
  // Exactly 64 parts is still within the limit, and text parts need no image permission.
  EXPECT_NO_THROW(encodeOpenAiMessages(userWithParts(parts64), false));
}

TEST(ModelInputEncode, Base64Table) {
  const std::string bad = "messages[0].parts[0]: dataBase64 is not valid base64";
  const std::string tooBig = "messages[0].parts[0]: attachment exceeds 20971520 decoded bytes";
  struct Case {
    std::string data;
    std::string error;  // empty: accepted
  };
  // Blanks are trimmed at the ends but refused inside, and the URL-safe alphabet is refused. The
  // long rows probe the limit of 20971520 bytes, at 3 bytes per 4 characters: 27962024 characters
  // give 20971518 bytes and pass, while 27962028 give 20971521, one too many. At that same length
  // one '=' gives exactly 20971520 and two give 20971519, so both pass. Four characters more is
  // longer than any encoding that could fit, and is reported as invalid base64 rather than as too
  // big.
  const Case cases[] = {
      {"QUJD", ""},
      {"QQ==", ""},
      {"  QUJD\n", ""},
      {"QUJ", bad},
      {"Q===", bad},
      {"QU=D", bad},
      {"QU D", bad},
      {"QUJD\nQUJD", bad},
      {"QU-_", bad},
      {std::string(27962024, 'A'), ""},
      {std::string(27962028, 'A'), tooBig},
      {std::string(27962027, 'A') + "=", ""},
      {std::string(27962026, 'A') + "==", ""},
      {std::string(27962032, 'A'), bad},
  };
  for (const auto& c : cases) {
    json list = userWithParts(json::array({imagePart("image/png", c.data)}));
    // Keeps a failure from printing a string of some 28 million characters.
    const std::string shown = c.data.size() > 16 ? std::to_string(c.data.size()) + " chars" : c.data;
    if (c.error.empty())
      EXPECT_NO_THROW(encodeOpenAiMessages(list, true)) << shown;
    else
      EXPECT_EQ(encodeError(list), c.error) << shown;
  }
}

TEST(ModelInputEncode, TextPartsJoinIntoOneString) {
  // With text parts alone the content becomes one string, "ab" + "" + "cd", without a separator.
  // It replaces the old content, parts disappears, and other message keys such as id stay.
  json list = json::array({{{"role", "user"},
                            {"id", "m1"},
                            {"content", "old"},
                            {"parts", json::array({{{"type", "TEXT"}, {"text", "ab"}, {"attachmentId", "x"}},
                                                   {{"type", "text"}, {"text", ""}},
                                                   {{"type", " Text "}, {"text", "cd"}}})}}});
  json out = encodeOpenAiMessages(list, false);
  EXPECT_EQ(out, json::array({{{"role", "user"}, {"id", "m1"}, {"content", "abcd"}}}));
}

TEST(ModelInputEncode, ImagePartsBecomeDataUrls) {
  // One image is enough to make the content an array, with the text as an entry of its own. MIME
  // type and detail are trimmed and lowercased, and the data is trimmed. A detail that is absent,
  // blank or not a string becomes auto, whereas an unknown word such as medium is refused in the
  // table above.
  json list = json::array({{{"role", "user"},
                            {"parts", json::array({{{"type", "TEXT"}, {"text", "look"}},
                                                   imagePart(" IMAGE/PNG ", " QUJD "),
                                                   withDetail(imagePart("image/svg+xml", "QQ=="), " HIGH "),
                                                   withDetail(imagePart("image/vnd.x-y", "QQ=="), "  "),
                                                   withDetail(imagePart("image/jpeg", "QQ=="), 3)})}}});
  json out = encodeOpenAiMessages(list, true);
  json expected = json::array(
      {{{"role", "user"},
        {"content",
         json::array({
             {{"type", "text"}, {"text", "look"}},
             {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QUJD"}, {"detail", "auto"}}}},
             {{"type", "image_url"}, {"image_url", {{"url", "data:image/svg+xml;base64,QQ=="}, {"detail", "high"}}}},
             {{"type", "image_url"}, {"image_url", {{"url", "data:image/vnd.x-y;base64,QQ=="}, {"detail", "auto"}}}},
             {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,QQ=="}, {"detail", "auto"}}}},
         })}}});
  EXPECT_EQ(out, expected);
  // A second pass changes nothing, whatever it allows.
  EXPECT_EQ(encodeOpenAiMessages(out, true), out);
  // The output has no parts left, so even with images disallowed its image_url entries are not
  // examined.
  EXPECT_EQ(encodeOpenAiMessages(out, false), out);
  EXPECT_EQ(list[0]["parts"].size(), 5u);  // input untouched
}

json sys(const std::string& t) { return {{"role", "system"}, {"content", t}}; }
json usr(const std::string& t) { return {{"role", "user"}, {"content", t}}; }

TEST(ModelInputFold, Table) {
  json arrayUser = {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "p"}}})}};
  json badSystem = {{"role", "system"}, {"content", 5}};
  struct Case {
    const char* name;
    json in;
    json out;
  };
  // Only a system message at index 0 stays. Later ones wait, joined by newlines, and are put in
  // front of the next user message with string content: b, c and d become "b\nc\nd". A user
  // message with array content is passed over, so s travels on to z. Text that no later user
  // message takes is dropped, as is a system message whose content is not a string. In the last
  // row the number holds index 0, so the system message behind it is folded.
  const Case cases[] = {
      {"leading system only", json::array({sys("a"), usr("b")}), json::array({sys("a"), usr("b")})},
      {"one stray", json::array({sys("a"), usr("b"), sys("c"), usr("d")}),
       json::array({sys("a"), usr("b"), usr("c\nd")})},
      {"several strays", json::array({sys("a"), sys("b"), sys("c"), usr("d")}),
       json::array({sys("a"), usr("b\nc\nd")})},
      {"nobody takes it", json::array({usr("x"), sys("y")}), json::array({usr("x")})},
      {"non-string content", json::array({usr("x"), badSystem, usr("z")}), json::array({usr("x"), usr("z")})},
      {"array content waits", json::array({usr("x"), sys("s"), arrayUser, usr("z")}),
       json::array({usr("x"), arrayUser, usr("s\nz")})},
      {"not an array", json::object({{"role", "system"}}), json::object({{"role", "system"}})},
      {"non-objects skipped", json::array({1, sys("s"), usr("u")}), json::array({1, usr("s\nu")})},
  };
  for (const auto& c : cases) EXPECT_EQ(foldStraySystemMessages(c.in), c.out) << c.name;
  // A role that is not a string is not skipped; the JSON library's type error reaches the caller.
  EXPECT_THROW(foldStraySystemMessages(json::array({usr("x"), {{"role", 1}}})), nlohmann::json::type_error);
}

TEST(ModelInputAttachment, Table) {
  auto withTypes = [](json types) {
    json parts = json::array();
    for (auto& t : types) parts.push_back({{"type", t}});
    return json::array({{{"role", "user"}, {"parts", parts}}});
  };
  // Any string type other than text, in either case, counts as an attachment, even image, which
  // the encoder refuses. There is no trimming here, so " text" counts too, although the encoder
  // would read it as text. A type that is not a string does not count, and neither does a lone
  // message outside an array.
  EXPECT_FALSE(containsAttachment(json::array()));
  EXPECT_FALSE(containsAttachment(json::object({{"parts", json::array({{{"type", "x"}}})}})));
  EXPECT_FALSE(containsAttachment(withTypes({"TEXT", "text"})));
  EXPECT_FALSE(containsAttachment(withTypes({7})));
  EXPECT_TRUE(containsAttachment(withTypes({"text", "ATTACHMENT"})));
  EXPECT_TRUE(containsAttachment(withTypes({" text"})));
  EXPECT_TRUE(containsAttachment(withTypes({"image"})));
}

}  // namespace
}  // namespace qm::modelinput

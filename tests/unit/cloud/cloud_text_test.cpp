/*
 * Runs the cloud client's reading and address code on replies, links and settings built in memory,
 * and compares the exact texts and values that come out. Replies made by one small helper go
 * through the JSON, transcript and sign-in readers, which either return a value or throw an error
 * whose text is checked. Other tests cover request headers, percent-encoding, upload names and
 * chunk sizes. Most rules sit in tables, where a row's input is printed if it fails.
 */
#include <gtest/gtest.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "api_client/sign_in.h"
#include "api_client/upload.h"

namespace tovren::api_client {
namespace {

TEST(CloudErrorText, PicksTheMessageTheUserShouldSee) {
  // One character over the limit of 180, and below it a text exactly at the limit, which must stay
  // uncut.
  const std::string long_text(181, 'x');
  const std::string exact_text(180, 'y');
  // The message comes from "error" when that is a string, or from the "message" inside it. The
  // top-level "message" serves when "error" is an object without one. An empty "error" string does
  // not fall through to it: the raw body is shown instead. Blank bodies and HTML, even HTML inside
  // "error", give the general text with the status of the reply, so a 502 whose page mentions 504
  // reports 502.
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, R"({"error":"Meeting\nnot   found"})", "Meeting not found"},
      {500, R"({"error":{"message":"Deep failure"}})", "Deep failure"},
      {500, R"({"error":{"code":7},"message":"Top level"})", "Top level"},
      {400, R"({"error":"", "message":"ignored"})", R"({"error":"", "message":"ignored"})"},
      {400, R"({"error":"<b>bad</b>"})", "Cloud server error (HTTP 400)"},
      {502, "<html><body>Bad gateway 504</body></html>", "Cloud server error (HTTP 502)"},
      {503, "", "Cloud server error (HTTP 503)"},
      {503, "  \n ", "Cloud server error (HTTP 503)"},
      {500, long_text, std::string(180, 'x') + "..."},
      {500, exact_text, exact_text},
      {500, "  plain\t\ttext  ", "plain text"},
      {500, R"("just a string")", R"("just a string")"},
      {401, "   <p>denied</p>", "Cloud server error (HTTP 401)"},
      {401, "<!-- --> <BODY>", "Cloud server error (HTTP 401)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_error_text(c.status, c.body), c.want) << c.body;
}

// The HTTP library's texts (and the client's own limits) never reach the user: each becomes a reason the
// user can act on, after the action that failed.
TEST(TransportFailureText, SaysWhatFailedInTheUsersWords) {
  struct Case {
    std::string library_text;
    std::string want_reason;
  } cases[] = {
      {"transfer closed with 391 bytes remaining to read", "the connection was cut"},
      {"Recv failure: Connection reset by peer", "the connection was cut"},
      {"Empty reply from server", "the connection was cut"},
      {"Operation timed out after 240000 milliseconds with 0 bytes received", "Tovren Cloud did not answer in time"},
      {"No reply from the server within 240 s", "Tovren Cloud did not answer in time"},
      {"The server sent nothing for 30 s", "Tovren Cloud did not answer in time"},
      {"Could not resolve host: cloud.tovren.app", "Tovren Cloud could not be reached"},
      {"Failed to connect to 127.0.0.1 port 9: Connection refused", "Tovren Cloud could not be reached"},
      {"Too many redirects", "the connection to Tovren Cloud failed"},
      {"", "the connection to Tovren Cloud failed"},
  };
  // A text that fits no known kind, the empty one included, gets the general reason, so the
  // sentence shown is complete in each row.
  for (const auto& c : cases) {
    EXPECT_EQ(transport_failure_reason(c.library_text), c.want_reason) << c.library_text;
    EXPECT_EQ(transport_failure_text("The export could not be downloaded", c.library_text),
              "The export could not be downloaded: " + c.want_reason + ". Try again.")
        << c.library_text;
  }
}

// Leaving body_error empty stands for a body that arrived whole; setting it marks the body as
// lost, whatever text is in it. No headers are set, so a test that needs a content type adds it.
HttpReply reply(std::uint16_t status, std::string body, std::optional<std::string> body_error = std::nullopt) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.body_error = std::move(body_error);
  return r;
}

TEST(ReadCloudJson, ReadsSuccessesAndTurnsFailuresIntoMessages) {
  // A success with an empty or blank body reads as an object with "ok" true, so the caller still
  // gets a value.
  EXPECT_EQ(read_cloud_json(reply(200, "")), (Json{{"ok", true}}));
  EXPECT_EQ(read_cloud_json(reply(200, " \r\n ")), (Json{{"ok", true}}));
  EXPECT_EQ(read_cloud_json(reply(200, "\"text\"")), Json("text"));
  EXPECT_EQ(read_cloud_json(reply(201, "42")), Json(42));
  try {
    read_cloud_json(reply(200, "not json"));
    // Reached only if nothing was thrown. FAIL also returns from the test, so the checks further
    // down do not run.
    FAIL();
  } catch (const CloudError& e) {
    EXPECT_STREQ(e.what(), "Unexpected server response format");
  }
  try {
    read_cloud_json(reply(404, R"({"error":"Gone"})"));
    FAIL();
  } catch (const CloudError& e) {
    EXPECT_STREQ(e.what(), "Gone");
    EXPECT_EQ(e.status(), 404);
  }
  // A failure whose body was lost reads as an empty body.
  try {
    read_cloud_json(reply(500, "partial", "Transferred a partial file"));
    FAIL();
  } catch (const CloudError& e) {
    EXPECT_STREQ(e.what(), "Cloud server error (HTTP 500)");
  }
  // A success whose body was lost is not a success.
  EXPECT_THROW(read_cloud_json(reply(200, "{\"ok\":", "Transferred a partial file")), TransportError);
  try {
    // Handlers are tried in order, so the one for TransportError stands first to notice an error
    // passed on unwrapped. The wrapped error carries the context as its whole text; "cut" does not
    // show up in it.
    read_cloud_json_in_context(reply(200, "", "cut"), "Failed loading meeting");
    FAIL();
  } catch (const TransportError&) {
    FAIL() << "context missing";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed loading meeting");
  }
}

TEST(ReplyText, DecodesTheDeclaredCharacterSet) {
  // Byte E9 is é in ISO-8859-1 and must come out as the two UTF-8 bytes C3 A9.
  HttpReply r = reply(200, "caf\xe9");
  r.headers.push_back({"Content-Type", "text/plain; charset=ISO-8859-1"});
  EXPECT_EQ(reply_text(r), "caf\xc3\xa9");
  // With no character set declared the text is read as UTF-8, and the stray FF becomes U+FFFD,
  // bytes EF BF BD. The literal is split because b is a hex digit and would otherwise be taken
  // into the escape.
  HttpReply bad = reply(200, "a\xff" "b");
  EXPECT_EQ(reply_text(bad), "a\xef\xbf\xbd" "b");
}

TEST(Authorize, HeaderRules) {
  // An API key goes before the session token unless it is blank. The organisation id is sent
  // trimmed; when it is missing, blank or "personal" in whatever case, the skip header is sent
  // instead.
  struct Case {
    std::optional<std::string> api_key, session, org;
    std::string bearer, org_header, org_value;
  } cases[] = {
      {"  ", "abc", std::nullopt, "Bearer abc", "X-Tovren-Skip-Org", "1"},
      {"tvr_key", "abc", " org_42 ", "Bearer tvr_key", "X-Tovren-Org-Id", "org_42"},
      {std::nullopt, "abc", "PeRsOnAl", "Bearer abc", "X-Tovren-Skip-Org", "1"},
      {std::nullopt, "abc", "   ", "Bearer abc", "X-Tovren-Skip-Org", "1"},
  };
  for (const auto& c : cases) {
    app_core::DesktopConfig cfg;
    cfg.api_key = c.api_key;
    cfg.session_token = c.session;
    cfg.active_org_id = c.org;
    CloudRequest req;
    authorize_request(req, cfg);
    EXPECT_EQ(req.header("Authorization"), c.bearer);
    EXPECT_EQ(req.header(c.org_header), c.org_value);
    // The two organisation headers exclude each other, so the one not expected must be absent.
    const char* other = c.org_header == "X-Tovren-Org-Id" ? "X-Tovren-Skip-Org" : "X-Tovren-Org-Id";
    EXPECT_FALSE(req.header(other));
  }
  app_core::DesktopConfig signed_out;
  // A blank token counts as signed out, just like none at all.
  signed_out.session_token = "  ";
  CloudRequest req;
  try {
    authorize_request(req, signed_out);
    FAIL();
  } catch (const AuthError& e) {
    EXPECT_STREQ(e.what(), "Sign in to Tovren Desktop first");
  }
}

TEST(Addresses, PercentEncodingAndRefusedIds) {
  EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  // Encoding goes byte by byte, so one é becomes two escapes.
  EXPECT_EQ(percent_encode("\xc3\xa9+&="), "%C3%A9%2B%26%3D");
  EXPECT_EQ(endpoints::transcript("tr 1/2"), "/api/transcripts/tr%201%2F2");
  // Dots are not escaped, so "." or ".." would stand in the path as a step to the same or the
  // parent level and change the address. Three dots have no such meaning and pass.
  for (const char* bad : {"", ".", ".."}) EXPECT_THROW(endpoints::transcript(bad), Error) << bad;
  EXPECT_EQ(endpoints::transcript("..."), "/api/transcripts/...");
  // The offset is written with two decimals, so 12.345 goes out as 12.35.
  EXPECT_EQ(endpoints::live_append("m1", 12.345, 3, "en us", "flagship"),
            "/api/meetings/live/m1/append?offsetSeconds=12.35&chunkIndex=3&language=en%20us&mode=flagship");
  EXPECT_EQ(endpoints::transcripts(std::string("a&b"), true), "/api/transcripts?limit=100&q=a%26b&starred=1");
  app_core::DesktopConfig cfg;
  // An address without a scheme gets https, and its closing slash is dropped so that the path does
  // not begin with two.
  cfg.server_url = "example.com/";
  EXPECT_EQ(cloud_url(cfg, endpoints::kAuthMe), "https://example.com/api/auth/me");
}

TEST(Upload, NamesMimeTypesAndChunkSizes) {
  // The type follows the last extension, whatever its case, so a.tar.mp3 is audio/mpeg; a name
  // without one counts as audio/wav. The name itself keeps its spelling.
  struct M {
    const char* path;
    const char* name;
    const char* mime;
  } mimes[] = {{"/x/Interview.M4A", "Interview.M4A", "audio/mp4"}, {"/x/noext", "noext", "audio/wav"},
               {"/x/a.opus", "a.opus", "audio/ogg"},             {"/x/a.mp4", "a.mp4", "video/mp4"},
               {"/x/a.tar.mp3", "a.tar.mp3", "audio/mpeg"},      {"/x/a.FLAC", "a.FLAC", "audio/flac"}};
  for (const auto& m : mimes) {
    auto [name, mime] = upload_name_and_mime(m.path);
    EXPECT_EQ(name, m.name);
    EXPECT_EQ(mime, m.mime) << m.path;
  }
  // A whole number is held between 524288 and 1048576: 1000 is raised, 5000000 lowered and 700000
  // kept. A missing, fractional, negative or text value is not converted but gives 1048576.
  struct C {
    Json reply;
    std::uint64_t want;
  } chunks[] = {{{{"chunkBytes", 1000}}, 524288},       {{{"chunkBytes", 5000000}}, 1048576},
                {{{"chunkBytes", 700000}}, 700000},     {Json::object(), 1048576},
                {{{"chunkBytes", 700000.5}}, 1048576},  {{{"chunkBytes", -5}}, 1048576},
                {{{"chunkBytes", "700000"}}, 1048576}};
  for (const auto& c : chunks) EXPECT_EQ(chunk_size_from_reply(c.reply), c.want) << c.reply.dump();
}

TEST(TranscriptReply, JsonOrJsonLines) {
  // The reply has no title, so the one passed in is used, and the preview keeps 140 of the 200
  // characters.
  auto rec = read_transcript_reply(reply(200, R"({"transcript":{"id":"t1","text":")" + std::string(200, 'w') + "\"}}"), "Sent");
  EXPECT_EQ(rec.transcript_id, "t1");
  EXPECT_EQ(rec.title, "Sent");
  EXPECT_EQ(rec.preview, std::string(140, 'w'));

  // Read line by line, the reply may hold progress records, blank lines and lines that are not
  // JSON; these are passed over. The first "done" record decides, so t2 is returned and t3 is
  // ignored.
  auto lines = read_transcript_reply(
      reply(200, "{\"type\":\"progress\"}\r\nnot json\n\n{\"type\":\"done\",\"transcript\":{\"id\":\"t2\",\"title\":\"T\"}}\n"
                 "{\"type\":\"done\",\"transcript\":{\"id\":\"t3\"}}"),
      "Sent");
  EXPECT_EQ(lines.transcript_id, "t2");
  EXPECT_EQ(lines.title, "T");
  EXPECT_EQ(lines.preview, "");

  // A "done" record without a transcript ends the search, so the complete one after it is not
  // used. A transcript that is present but null, or whose id is not a string, gives the other
  // message.
  struct Bad {
    std::string body;
    std::string want;
  } bad[] = {
      {"{\"type\":\"done\"}\n{\"type\":\"done\",\"transcript\":{\"id\":\"x\"}}",
       "Missing transcript record in server response"},
      {"{\"type\":\"progress\"}\nnope", "Missing transcript record in server response"},
      {R"({"transcript":{"id":5}})", "Missing transcript ID"},
      {R"({"transcript":null})", "Missing transcript ID"},
  };
  for (const auto& b : bad) {
    try {
      read_transcript_reply(reply(200, b.body), "t");
      FAIL() << b.body;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), b.want);
    }
  }
  try {
    read_transcript_reply(reply(413, R"({"error":"Too large"})"), "t");
    FAIL();
  } catch (const CloudError& e) {
    EXPECT_STREQ(e.what(), "Too large");
  }
}

TEST(SignInLink, ReadsTokenOrganisationAndNonce) {
  // The last of repeated tokens or nonces counts. A blank organisation id does not replace an
  // earlier one: "+" decodes to a space, so org_1 stays. Without a token that has more than blanks
  // in it, the link gives nothing, even if it names an organisation and a nonce.
  struct Case {
    std::string link;
    std::optional<std::string> token, org, nonce;
  } cases[] = {
      {"tovren://auth?token=abc&orgId=%20org_1%20", "abc", "org_1", std::nullopt},
      {"tovren://x/y?sessionToken=abc&activeOrgId=org_2", "abc", "org_2", std::nullopt},
      {"tovren://a?token=one&token=two", "two", std::nullopt, std::nullopt},
      {"tovren://a?token=t&orgId=org_1&orgId=+", "t", "org_1", std::nullopt},
      {"tovren://a?token=a+b%2Bc", "a b+c", std::nullopt, std::nullopt},
      {"tovren://a?token=t&nonce=dn_1&nonce=dn_2", "t", std::nullopt, "dn_2"},
      // An empty nonce is still a nonce the link names: it answers no sign-in, rather than any.
      {"tovren://a?nonce=&token=t", "t", std::nullopt, ""},
      {"tovren://a?token=t&desktopNonce=dn_1", "t", std::nullopt, std::nullopt},
      {"tovren://a?token=&orgId=o", std::nullopt, std::nullopt, std::nullopt},
      {"tovren://a?orgId=o&nonce=dn_1", std::nullopt, std::nullopt, std::nullopt},
      {"tovren://a?token=%20%20", std::nullopt, std::nullopt, std::nullopt},
      {"not a url", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = parse_sign_in_link(c.link);
    ASSERT_EQ(s.has_value(), c.token.has_value()) << c.link;
    // The check above has made sure that link and row agree, so past this line the row's token can
    // be read.
    if (!s) continue;
    EXPECT_EQ(s->session.session_token, *c.token) << c.link;
    EXPECT_EQ(s->session.active_org_id, c.org) << c.link;
    EXPECT_EQ(s->nonce, c.nonce) << c.link;
    EXPECT_FALSE(s->session.user_email);
  }
}

TEST(AuthReply, SessionsAndRefusals) {
  auto ok = parse_auth_reply(reply(200, R"({"token":" t1 ","user":{"email":"a@b","name":7},"activeOrgId":"org"})"));
  // The token is kept exactly as sent, spaces included; blanks matter only when there is nothing
  // else in it.
  EXPECT_EQ(ok.session_token, " t1 ");
  EXPECT_EQ(ok.user_email, "a@b");
  // A name that is not a string is left out without failing the sign-in.
  EXPECT_FALSE(ok.user_name);
  EXPECT_EQ(ok.active_org_id, "org");
  // A demand for a second factor wins even when a session token comes with it. A null
  // "sessionToken" is not replaced by "token", and a success reply that is not JSON is reported as
  // lacking a token.
  struct Bad {
    HttpReply r;
    std::string want;
  } bad[] = {
      {reply(200, R"({"mfaRequired":true,"sessionToken":"x"})"),
       "Two-factor authentication is enabled on this account. Click 'Continue with Browser / Google' above to "
       "authorize Tovren Desktop."},
      {reply(200, R"({"sessionToken":null,"token":"x"})"), "Server response did not include a session token"},
      {reply(200, R"({"sessionToken":"   "})"), "Server response did not include a session token"},
      {reply(200, "garbage"), "Server response did not include a session token"},
      {reply(401, R"({"error":"Invalid email or password"})"), "Invalid email or password"},
  };
  for (const auto& b : bad) {
    try {
      parse_auth_reply(b.r);
      FAIL() << b.r.body;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), b.want);
    }
  }
}

TEST(Bootstrap, WorkspaceFromReply) {
  // "organizations" is read when "orgs" is absent, transcripts that are not an array become an
  // empty list, and a missing magic-code flag counts as true.
  auto w = workspace_from_reply(Json::parse(R"({"organizations":[{"id":"o"}],"transcripts":{},"user":{"id":"u"}})"));
  EXPECT_EQ(w.orgs.size(), 1u);
  EXPECT_TRUE(w.transcripts.empty());
  EXPECT_TRUE(w.email_magic_code_available);
  EXPECT_EQ(w.user["id"], "u");
  // "orgs" is present here, though null, so "organizations" is not consulted and the list stays
  // empty.
  auto nulls = workspace_from_reply(Json::parse(R"({"orgs":null,"organizations":[{"id":"o"}],"emailMagicCodeAvailable":false})"));
  EXPECT_TRUE(nulls.orgs.empty());
  EXPECT_FALSE(nulls.email_magic_code_available);
  // A reply that is not an object gives the defaults instead of an error.
  auto odd = workspace_from_reply(Json::array());
  EXPECT_TRUE(odd.user.is_null());
  EXPECT_TRUE(odd.email_magic_code_available);
  EXPECT_FALSE(odd.active_org_id);
}

}  // namespace
}  // namespace tovren::api_client

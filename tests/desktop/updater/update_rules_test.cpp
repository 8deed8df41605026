/*
 * Table tests for the updater's rules that need neither network nor disk: ordering versions,
 * reducing an HTTPS address to its origin, reading and checking a manifest, and building file
 * names. Reading and checking a manifest are separate steps: parse_update_manifest is lenient
 * about field types, and check_update_manifest then decides whether the values are acceptable and
 * returns the installer's origin. Error texts are compared word for word where the updater writes
 * them itself, and by their start where a parser adds its own reason.
 */
#include "desktop/updater/update_rules.h"

#include <gtest/gtest.h>

namespace orv::desktop::updater {
namespace {

TEST(UpdateRules, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {"v1.8.10", "1.8.9", std::strong_ordering::greater},
      {"1.8.6", "v1.8.6.0", std::strong_ordering::equal},
      // Only numbers count: the release candidate's 2 is a fourth number, so it orders above
      // the release. Kept as the published manifests rely on it.
      {"1.8.6rc2", "1.8.6", std::strong_ordering::greater},
      {"v1.8.6", "v1.8.7", std::strong_ordering::less},
      {"99999999999.1", "0.1", std::strong_ordering::equal},  // eleven nines read as 0
      {"V1.9", "1.8", std::strong_ordering::greater},         // an upper-case V is just a separator
      {"", "0.0", std::strong_ordering::equal},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // Neighbouring separators yield no number between them. If the empty piece in "1..2" counted as
  // 0, the result would be 1, 0, 2, 3.
  EXPECT_EQ(parse_version_numbers("vv1..2-x3"), (std::vector<uint32_t>{1, 2, 3}));
}

// The result is scheme, lower-case host and port, with 443 written out when the address has none.
// Two origins can then be compared as plain text.
TEST(UpdateRules, ParseHttpsUrl) {
  struct Case {
    const char* url;
    const char* want;  // origin, or the error text
  };
  // A leading plus sign is accepted in the port and disappears in the result. Port 0 is a readable
  // number and is refused without a further reason, while an empty port or 65536, one above the
  // 16-bit limit, carries the number parser's reason at the end.
  const Case cases[] = {
      {"  HTTPS://Downloads.Example.ORG/x.json ", "https://downloads.example.org:443"},
      {"https://[::1]/m.json", "https://[::1]:443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://host:+8443/a b", "https://host:8443"},  // the path is not examined
      {"https://host.example/?q#f", "https://host.example:443"},
      {"host/x", "L must be an absolute HTTPS URL"},
      {"http://host/x", "L must use HTTPS"},
      {"://host/x", "L must use HTTPS"},
      {"https:///x", "L contains an invalid HTTPS authority"},
      {"https://user@host/x", "L contains an invalid HTTPS authority"},
      {"https://ho\\st/x", "L contains an invalid HTTPS authority"},
      {"https://ho st/x", "L contains an invalid HTTPS authority"},
      {"https://ho\xc2\xa0st/x", "L contains an invalid HTTPS authority"},  // no-break space
      {"https://[::1/x", "L contains an invalid IPv6 authority"},
      {"https://[::1]8443/x", "invalid HTTPS IPv6 port separator"},
      {"https://[]/x", "L contains an invalid IPv6 host"},
      {"https://[::g]/x", "L contains an invalid IPv6 host"},
      {"https://a:1:2/x", "L must bracket an IPv6 host"},
      {"https://host:0/x", "L contains an invalid HTTPS port"},
      {"https://host:/x", "L contains an invalid HTTPS port: cannot parse integer from empty string"},
      {"https://host:65536/x", "L contains an invalid HTTPS port: number too large to fit in target type"},
      {"https://a..b/x", "L contains an invalid HTTPS host"},
      {"https://.a/x", "L contains an invalid HTTPS host"},
      {"https://a./x", "L contains an invalid HTTPS host"},
      {"https://a_b/x", "L contains an invalid HTTPS host"},
      {"https://b\xc3\xa4r/x", "L contains an invalid HTTPS host"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = parse_https_url(c.url, "L");
    EXPECT_EQ(got.ok() ? *got : got.error().full_text(), c.want) << c.url;
  }
}

TEST(UpdateRules, ManifestReadingAndChecks) {
  const std::string digest(64, 'a');
  // Deliberately untidy but acceptable: blanks around the version, a digest in capitals, a number
  // where a text is expected, a text where a number is expected, and an unknown key. None of these
  // makes reading fail.
  const std::string good = R"({"version":" v1.9.0 ","url":"https://dl.example/a.tar.gz","sha256":")" +
                           std::string(64, 'A') +
                           R"(","channel":"mainnet-windows-x64","network":"mainnet","published_at":7,"size":"x","bytes":5,"extra":[1]})";
  Result<UpdateManifest> m = parse_update_manifest(good);
  ASSERT_TRUE(m.ok()) << m.error().full_text();
  EXPECT_EQ(m->version, "v1.9.0");
  EXPECT_EQ(m->sha256, digest);          // lower-cased
  EXPECT_EQ(m->published_at, "");        // not a string: empty
  EXPECT_EQ(m->expected_size(), 5u);     // `size` not a number: `bytes`
  // The fields are joined with bars. The two bars in a row enclose an empty field, and the last
  // number is the length of the manifest text, so a manifest that differs only in length gives
  // another signature.
  EXPECT_EQ(manifest_update_signature(*m), "manifest|mainnet-windows-x64|v1.9.0|" + digest + "||" +
                                               std::to_string(good.size()));
  Result<std::string> origin = check_update_manifest(*m);
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(*origin, "https://dl.example:443");
  UpdateManifest zero = *m;
  zero.size = 0;
  EXPECT_EQ(zero.expected_size(), 0u);  // size 0 wins over bytes and imposes nothing

  struct Case {
    void (*change)(UpdateManifest&);
    const char* want;
  };
  // Each change is applied to a fresh copy of the accepted manifest, so it is the only defect. The
  // digest is broken in two ways with the same answer: 63 characters, and 64 characters of which
  // one is no hex digit.
  const Case cases[] = {
      {[](UpdateManifest& x) { x.version.clear(); }, "Update manifest is missing version"},
      {[](UpdateManifest& x) { x.url.clear(); }, "Update manifest is missing installer URL"},
      {[](UpdateManifest& x) { x.url = "http://dl.example/a"; }, "Update installer URL must use HTTPS"},
      {[](UpdateManifest& x) { x.sha256.pop_back(); }, "Update manifest must contain a 64-character SHA256 digest"},
      {[](UpdateManifest& x) { x.sha256[0] = 'g'; }, "Update manifest must contain a 64-character SHA256 digest"},
      {[](UpdateManifest& x) { x.channel = "testnet-windows-x64"; },
       "Update manifest channel mismatch: testnet-windows-x64, expected mainnet-windows-x64"},
      {[](UpdateManifest& x) { x.network = "testnet"; }, "Update manifest network mismatch: testnet, expected mainnet"},
  };
  for (const Case& c : cases) {
    UpdateManifest changed = *m;
    c.change(changed);
    Result<std::string> got = check_update_manifest(changed);
    EXPECT_EQ(got.ok() ? "ok" : got.error().full_text(), c.want);
  }

  // Nothing at all, valid JSON that is no object, JSON cut short, and an object followed by stray
  // text. The last shows that the whole text must be consumed.
  for (const char* bad : {"", "[1]", "{\"version\":", "{} x"}) {
    Result<UpdateManifest> got = parse_update_manifest(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(got.error().full_text().starts_with("parse update manifest JSON: ")) << got.error().full_text();
  }
}

TEST(UpdateRules, ModesAndNames) {
  // The decision looks at the path alone, in any letter case. Query and fragment are cut off
  // first, so "?file=x.json" does not turn an archive into a manifest.
  const std::pair<const char*, bool> modes[] = {
      {"https://h/a/MANIFEST.JSON?x=1", true}, {"https://h/m.json#top", true},
      {"https://h/a.json.tar.gz", false},      {"https://h/a?file=x.json", false},
      {".json", true}, {"x.jso", false},
  };
  for (const auto& [url, manifest] : modes) EXPECT_EQ(is_manifest_url(url), manifest) << url;

  // Slashes are replaced, so the result stays one file name. The two dots may remain, since
  // without slashes they are ordinary characters.
  EXPECT_EQ(sanitize_file_component("v1.9/../x y"), "v1.9_.._x_y");
  // Replacement works byte by byte: one letter of two UTF-8 bytes becomes two underscores.
  EXPECT_EQ(sanitize_file_component("\xc3\xa4"), "__");
  EXPECT_EQ(sanitize_file_component(""), "unknown");
  // 16 digits and 48 zeros make 64 characters; the names below use only the first 12.
  const std::string digest = "0123456789abcdef" + std::string(48, '0');
  EXPECT_EQ(staged_archive_name("v1.9 rc", digest), "ORV-Rure-v1.9_rc-0123456789ab.tar.gz");
  EXPECT_EQ(staged_legacy_archive_name("", digest), "ORV-Rure-legacy-unknown-0123456789ab.tar.gz");
  // The purpose is cleaned like any other name part, and the extension's leading dots are reduced
  // to one, so "..json.part" ends the name as ".json.part".
  EXPECT_EQ(temp_file_name("manifest download", "..json.part", 42, 1700, 3), "manifest_download-42-1700-3.json.part");
}

}  // namespace
}  // namespace orv::desktop::updater

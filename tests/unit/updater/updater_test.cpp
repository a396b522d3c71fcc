// The signed updater against loopback update servers, with a key pair made
// for the run: manifests, signatures, downloads with progress, installs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "netlib/test_ca.hpp"
#include "platform/endpoints.hpp"
#include "platform/plugins/resources.hpp"
#include "platform/plugins/updater.hpp"
#include "platform/plugins/updater_plugin.hpp"
#include "platform/plugins/updater_signature.hpp"
#include "signing_key.hpp"
#include "testlib/env_guard.hpp"
#include "testlib/http_server.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::platform {
namespace {

using nlohmann::json;
using testing::SigningKey;
using testlib::HttpReply;
using testlib::HttpRequest;
using testlib::HttpServer;

// A fixed pattern of 300000 bytes. As 7 and 251 share no factor, i * 7 % 251 visits the values 0
// to 250 before it repeats, so the package holds zero bytes and bytes above 0x7f that text
// handling would spoil.
const std::string kPackage = [] {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  return bytes;
}();

// The good signature, hashed or plain, is checked first, then one thing at a time is changed. The
// refusals must all begin with the same words, which tells a failed verification from other
// errors.
TEST(UpdateSignature, VerifiesOnlyTheSignedPackageWithTheConfiguredKey) {
  SigningKey key, other;
  auto public_key = parse_update_public_key(key.public_key_text());
  ASSERT_TRUE(public_key) << public_key.error();

  const std::string good = key.sign(kPackage);
  std::string flipped_signature = base64_decode(good).value();
  // Corrupt one character of the signature line (line 2).
  flipped_signature[flipped_signature.find('\n') + 20] ^= 1;
  std::string swapped_comment = base64_decode(good).value();
  // Replaces nine characters with nine and leaves the package signature intact, so only the second
  // signature, which covers the comment, can expose the change.
  swapped_comment.replace(swapped_comment.find("timestamp"), 9, "timestamP");

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    bool ok;
  };
  const Case cases[] = {
      {"hashed signature", good, kPackage, true},
      {"plain signature", key.sign(kPackage, false), kPackage, true},
      {"package changed by one byte", good, kPackage.substr(0, kPackage.size() - 1) + "x", false},
      {"package truncated", good, kPackage.substr(0, 1000), false},
      {"signature line corrupted", base64_encode(flipped_signature), kPackage, false},
      {"trusted comment swapped", base64_encode(swapped_comment), kPackage, false},
      {"signed by another key", other.sign(kPackage), kPackage, false},
      {"not base64", "%%%", kPackage, false},
      {"only the first two lines", base64_encode(base64_decode(good).value().substr(0, 120)), kPackage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_update_signature(*public_key, c.signature, c.data);
    EXPECT_EQ(bool(verified), c.ok);
    if (!verified) {
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix.
      EXPECT_EQ(verified.error().rfind("signature verification failed", 0), 0u) << verified.error();
    }
  }
  // The outer base64 and the two lines are in order here. It is the key line that cannot be
  // decoded into a key.
  EXPECT_FALSE(parse_update_public_key(base64_encode("untrusted comment: x\nnot-a-key\n")));
}

// Runs a command line; its exit status.
int shell_status(const std::string& command) { return std::system(command.c_str()); }

// The key id of a public key file of minisign (its second line, base64).
std::string key_id_of(const std::string& public_key_file) {
  const std::string text = testlib::TempDir::read(public_key_file);
  const std::size_t line = text.find('\n') + 1;
  const std::string blob = base64_decode(text.substr(line, text.find('\n', line) - line)).value();
  // Skips the two-byte algorithm tag. The eight bytes after it are the id, and the public key
  // follows them.
  return blob.substr(2, 8);
}

// A key pair of the minisign tool, made for the run, that signs as the
// release process does.
class MinisignKey {
 public:
  // The option -W makes a key without a password, as a prompt would block an unattended run, and
  // -f allows files to be overwritten. The paths are ready at this point because members are
  // initialised before the constructor's body.
  MinisignKey() {
    if (shell_status("minisign -G -W -f -p '" + pub_.string() + "' -s '" + sec_.string() + "' >/dev/null 2>&1") != 0)
      throw std::runtime_error("minisign cannot make a key (scripts/setup installs it)");
  }
  // The updater reads the whole key file wrapped in base64, comment line included, not just the
  // key line.
  std::string public_key_text() const { return base64_encode(testlib::TempDir::read(pub_)); }
  std::string sign(const std::string& bytes) const {
    // A new number for each call gives each package its own file, so a later signature does not
    // replace an earlier one.
    const auto file = dir_.write("signed-" + std::to_string(++count_) + ".deb", bytes);
    if (shell_status("minisign -S -s '" + sec_.string() + "' -m '" + file.string() +
                     "' -t 'timestamp:1 file:varnox_amd64.deb' >/dev/null 2>&1") != 0)
      throw std::runtime_error("minisign cannot sign");
    // The tool writes the signature next to the signed file, under the same name with .minisig
    // added.
    return base64_encode(testlib::TempDir::read(file.string() + ".minisig"));
  }

 private:
  // Has to stay above the two paths, whose initialisers use it: members are initialised in the
  // order of declaration.
  testlib::TempDir dir_{"varnox-minisign"};
  std::filesystem::path pub_ = dir_ / "key.pub", sec_ = dir_ / "key.sec";
  // Mutable because sign() is const but still has to count its files.
  mutable int count_ = 0;
};

// A real Debian package of that version, built with dpkg-deb.
std::string build_deb(const std::string& version) {
  // Lives until the function returns, so the package is read into memory before its directory goes
  // away.
  testlib::TempDir dir("varnox-deb");
  // The Version field is what dpkg reads as the package's version. It is independent of what a
  // manifest claims, and the install tests rely on that difference.
  dir.write("root/DEBIAN/control", "Package: varnox\nVersion: " + version +
                                       "\nArchitecture: amd64\nMaintainer: Test <test@example.org>\n"
                                       "Description: update test package\n");
  dir.write("root/usr/share/doc/varnox/VERSION", version + "\n");
  const auto deb = dir / "varnox.deb";
  // The option --root-owner-group records root as owner of the files, so the build needs no root
  // rights.
  if (shell_status("dpkg-deb --root-owner-group --build '" + (dir / "root").string() + "' '" + deb.string() +
                   "' >/dev/null") != 0)
    throw std::runtime_error("dpkg-deb cannot build the package");
  return testlib::TempDir::read(deb);
}

// Packages signed by the minisign tool itself, with a key whose id has a
// byte of 0x80 or above, as nearly every real key has.
TEST(UpdateSignature, VerifiesPackagesSignedByTheMinisignTool) {
  ASSERT_EQ(shell_status("command -v minisign >/dev/null"), 0) << "the minisign tool is missing (scripts/setup installs it)";
  testlib::TempDir dir("varnox-minisign");
  const std::string pub = (dir / "key.pub").string();
  const std::string sec = (dir / "key.sec").string();
  std::string id;
  // An id of eight random bytes has all of them below 0x80 in about one case of 256, so the first
  // attempt nearly always serves and twenty failures in a row are practically impossible.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::filesystem::remove(pub);
    std::filesystem::remove(sec);
    ASSERT_EQ(shell_status("minisign -G -W -f -p '" + pub + "' -s '" + sec + "' >/dev/null 2>&1"), 0);
    id = key_id_of(pub);
    // Where char is signed, a byte of 0x80 or above is negative and would never pass the
    // comparison without this cast.
    if (std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) break;
  }
  ASSERT_TRUE(std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));

  const auto package = dir.write("varnox_1.5.0_amd64.deb", kPackage);
  ASSERT_EQ(shell_status("minisign -S -s '" + sec + "' -m '" + package.string() + "' -t 'timestamp:1 file:varnox_1.5.0_amd64.deb' >/dev/null 2>&1"), 0);
  auto public_key = parse_update_public_key(base64_encode(testlib::TempDir::read(pub)));
  ASSERT_TRUE(public_key) << public_key.error();
  const std::string signature = base64_encode(testlib::TempDir::read(package.string() + ".minisig"));

  auto verified = verify_update_signature(*public_key, signature, kPackage);
  EXPECT_TRUE(verified) << verified.error();
  // Dropping the first byte keeps the key and its id right, so the refusal has to come from the
  // signature itself and says "does not match".
  auto tampered = verify_update_signature(*public_key, signature, kPackage.substr(1));
  ASSERT_FALSE(tampered);
  EXPECT_NE(tampered.error().find("does not match"), std::string::npos) << tampered.error();
  // SigningKey uses the fixed id 0x10 to 0x17, which differs from the tool's id. The refusal
  // therefore names another key, unlike the "signed by another key" row above, where both ids are
  // equal.
  auto stranger = verify_update_signature(*parse_update_public_key(SigningKey().public_key_text()), signature, kPackage);
  ASSERT_FALSE(stranger);
  EXPECT_NE(stranger.error().find("signed with another key"), std::string::npos) << stranger.error();
}

// Number fields compare as numbers, so 1.4.9 is below 1.4.10 although it sorts after it as text.
// The same holds inside a pre-release, where beta.2 is below beta.10, and a pre-release is below
// its release.
TEST(UpdateManifest, VersionsOrderAsSemanticVersions) {
  const std::pair<const char*, const char*> ascending[] = {
      {"1.4.43", "1.4.44"}, {"1.4.43", "1.5.0"},         {"1.4.43", "2.0.0"},       {"1.4.9", "1.4.10"},
      {"1.5.0-beta.1", "1.5.0"}, {"1.5.0-beta.2", "1.5.0-beta.10"}, {"1.5.0-alpha", "1.5.0-beta"},
  };
  for (const auto& [low, high] : ascending) {
    SCOPED_TRACE(std::string(low) + " < " + high);
    EXPECT_LT(*SemVer::parse(low), *SemVer::parse(high));
  }
  // A leading v is dropped and build metadata after the plus sign takes no part in the comparison.
  EXPECT_EQ(*SemVer::parse("v1.4.43"), *SemVer::parse("1.4.43+build.5"));
  // In turn: a missing field, a field that is no number, a leading zero, empty text, and a hyphen
  // with no pre-release behind it.
  for (const char* bad : {"1.4", "1.4.x", "01.4.3", "", "1.4.3-"}) EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(UpdateManifest, PicksThePackageForTheWayTheProgramWasInstalled) {
  const json manifest = {{"version", "1.5.0"},
                         {"notes", "n"},
                         {"platforms",
                          {{"linux-x86_64", {{"url", "generic"}, {"signature", "s1"}}},
                           {"linux-x86_64-appimage", {{"url", "image"}, {"signature", "s2"}}}}}};
  // The platform name with the install kind added is preferred. An AppImage finds
  // "linux-x86_64-appimage", while a deb has no entry of its own and falls back to the plain
  // "linux-x86_64".
  EXPECT_EQ(parse_update_manifest(manifest, "linux-x86_64", "appimage")->url, "image");
  EXPECT_EQ(parse_update_manifest(manifest, "linux-x86_64", "deb")->url, "generic");
  EXPECT_FALSE(parse_update_manifest(manifest, "linux-aarch64", "deb"));
  // A manifest without a version is refused, and so is the entry without a signature below,
  // instead of being offered with a gap.
  EXPECT_FALSE(parse_update_manifest(json{{"platforms", json::object()}}, "linux-x86_64", "deb"));
  const json incomplete = {{"version", "1.5.0"}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}};
  EXPECT_FALSE(parse_update_manifest(incomplete, "linux-x86_64", "deb"));
}

// An update server: the manifest at /latest, the package at /package.
struct UpdateServer {
  // Comes first because the initialisers of signature and public_key below use it.
  SigningKey key;
  std::string version = "1.4.44";
  std::string package = kPackage;
  std::string signature = key.sign(kPackage);
  std::string public_key = key.public_key_text();
  int manifest_status = 200;
  std::string extra_member;  // JSON text added to the manifest as "extra"
  std::chrono::milliseconds delay{0};
  // Declared last, so it is destroyed first, before the fields that its handler reads.
  std::unique_ptr<HttpServer> server;

  UpdateServer() {
    // The handler captures this and reads the fields at each request. A test can therefore change
    // version, package or signature after construction, but the struct must stay where it is in
    // memory.
    server = std::make_unique<HttpServer>([this](const HttpRequest& request) {
      std::this_thread::sleep_for(delay);
      HttpReply reply;
      if (request.target == "/latest") {
        reply.status = manifest_status;
        reply.reason = manifest_status == 200 ? "OK" : "Not Found";
        reply.body = json{{"version", version},
                          {"notes", "Faster start"},
                          {"pub_date", "2026-02-01T10:00:00Z"},
                          {"platforms", {{"linux-x86_64", {{"url", server->url("/package")}, {"signature", signature}}}}}}
                         .dump();
        // The last character of the dumped object is its closing brace, so the member is inserted
        // just before it. Working on the text lets a test send very deep nesting without building
        // such a tree itself.
        if (!extra_member.empty()) reply.body.insert(reply.body.size() - 1, ",\"extra\":" + extra_member);
      } else if (request.target == "/package") {
        reply.body = package;
      } else {
        reply.status = 404;
        reply.reason = "Not Found";
      }
      return reply;
    });
  }
  UpdaterConfig config() const {
    // Copies public_key, so a test that replaces the key must do so before it calls this. The
    // running version is 1.4.43, one patch below the 1.4.44 offered by default.
    return UpdaterConfig{{server->url("/latest")}, public_key, "1.4.43", "linux-x86_64"};
  }
};

const HeaderList kHeaders = {{"Accept", "application/json"}, {"stage", "latest"}, {"User-Agent", "Varnox/1.4.43 (t)"}};

TEST(Updater, OffersANewerSignedUpdateDownloadsItWithProgressAndVerifiesIt) {
  // Removes APPIMAGE from the environment, so the result does not depend on how the test run
  // itself was started.
  testlib::EnvGuard env("APPIMAGE", std::nullopt);
  UpdateServer server;
  Updater updater(server.config());
  auto found = updater.check({kHeaders, std::chrono::milliseconds(5000), std::nullopt});
  ASSERT_TRUE(found) << found.error();
  // There are two layers: the result says whether the check worked, and the optional inside it
  // whether there is an update.
  ASSERT_TRUE(*found);
  PendingUpdate update = std::move(**found);
  EXPECT_EQ(update.manifest.version, "1.4.44");
  EXPECT_EQ(update.current_version, "1.4.43");
  EXPECT_EQ(update.manifest.notes, "Faster start");
  EXPECT_EQ(update.manifest.date, "2026-02-01T10:00:00Z");
  // The caller's headers went with the check.
  auto check_request = server.server->requests().front();
  EXPECT_EQ(check_request.header("stage"), "latest");
  EXPECT_EQ(check_request.header("Accept"), "application/json");
  EXPECT_EQ(check_request.header("User-Agent"), "Varnox/1.4.43 (t)");

  std::optional<std::uint64_t> total;
  std::size_t received = 0;
  int started = 0, finished = 0;
  // The first callback gets the total length if it is known, the second the size of each piece,
  // the third nothing. The sum of the pieces must equal the announced 300000, and the outer two
  // must fire exactly once.
  DownloadProgress progress{[&](std::optional<std::uint64_t> length) { ++started, total = length; },
                            [&](std::size_t chunk) { received += chunk; }, [&] { ++finished; }};
  auto downloaded = updater.download(update, progress);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(total, kPackage.size());
  EXPECT_EQ(received, kPackage.size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(update.package, kPackage);
}

// The check still succeeds in each row, because the tampering only comes to light when the package
// is there to be verified. The download then fails and leaves update.package empty, so the install
// that follows has nothing to work with.
TEST(Updater, RefusesATamperedPackageOrSignature) {
  struct Case {
    const char* name;
    std::function<void(UpdateServer&)> tamper;
  };
  const Case cases[] = {
      {"package changed after signing", [](UpdateServer& s) { s.package[1000] ^= 0x20; }},
      {"signature of other bytes", [](UpdateServer& s) { s.signature = s.key.sign("something else"); }},
      {"signature by a stranger", [](UpdateServer& s) { s.signature = SigningKey().sign(kPackage); }},
      {"signature not base64", [](UpdateServer& s) { s.signature = "!!"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateServer server;
    c.tamper(server);
    Updater updater(server.config());
    auto found = updater.check({kHeaders, std::nullopt, std::nullopt});
    ASSERT_TRUE(found && *found);
    PendingUpdate update = std::move(**found);
    auto downloaded = updater.download(update, {});
    ASSERT_FALSE(downloaded);
    EXPECT_NE(downloaded.error().find("signature verification failed"), std::string::npos) << downloaded.error();
    EXPECT_FALSE(update.package);
    EXPECT_FALSE(updater.install(update));  // nothing unverified is ever installed
  }
}

// Equal, older, a pre-release of the running version, and equal with a leading v. None of them is
// an error: the check succeeds and holds no update.
TEST(Updater, OffersNothingWithoutANewerVersion) {
  for (const char* version : {"1.4.43", "1.4.42", "1.4.43-rc.1", "v1.4.43"}) {
    SCOPED_TRACE(version);
    UpdateServer server;
    server.version = version;
    auto found = Updater(server.config()).check({kHeaders, std::nullopt, std::nullopt});
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found);
  }
}

TEST(Updater, TriesTheEndpointsInOrderAndReportsWhenNoneAnswers) {
  UpdateServer broken, good;
  broken.manifest_status = 404;
  UpdaterConfig config = good.config();
  config.endpoints = {broken.server->url("/latest"), good.server->url("/latest")};
  auto found = Updater(config).check({kHeaders, std::nullopt, std::nullopt});
  ASSERT_TRUE(found && *found);
  // The 404 moves the check on to the next endpoint after one request, without a retry.
  EXPECT_EQ(broken.server->requests().size(), 1u);

  // A 404 and then a port nobody listens on: with no endpoint left, the check reports an error and
  // not just "no update".
  config.endpoints = {broken.server->url("/latest"), "http://127.0.0.1:" + std::to_string(testlib::unused_port()) + "/x"};
  auto none = Updater(config).check({kHeaders, std::nullopt, std::nullopt});
  ASSERT_FALSE(none);
}

// A manifest nested past the bound is refused before any tree is built from it.
TEST(Updater, RefusesAManifestNestedTooDeeply) {
  // 600 lies just past the bound of 512, while 70000 is deep enough to exhaust the stack of
  // recursive code. Even that body is only about 140000 bytes, well below the manifest's size cap,
  // so it is the depth that is refused.
  for (std::size_t levels : {600u, 70000u}) {
    SCOPED_TRACE(levels);
    UpdateServer server;
    server.extra_member = std::string(levels, '[') + std::string(levels, ']');
    auto found = Updater(server.config()).check({kHeaders, std::nullopt, std::nullopt});
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("the update manifest nests deeper than 512 levels"), std::string::npos) << found.error();
  }
  UpdateServer shallow;
  // Nests only a few levels, which shows that an unknown nested member is no reason for refusal.
  shallow.extra_member = "[[[{\"a\":[1]}]]]";
  auto found = Updater(shallow.config()).check({kHeaders, std::nullopt, std::nullopt});
  ASSERT_TRUE(found && *found);
}

TEST(Updater, TheCheckHonoursItsTimeOut) {
  UpdateServer slow;
  // Far longer than the 200 ms the check is given, so the answer cannot arrive in time.
  slow.delay = std::chrono::milliseconds(1500);
  auto found = Updater(slow.config()).check({kHeaders, std::chrono::milliseconds(200), std::nullopt});
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("Operation timed out after "), std::string::npos) << found.error();
}

// pkexec replaced by a recording script: it keeps its arguments and the
// package it was handed.
struct RecordingPkexec {
  testlib::TempDir dir;
  // Puts the script's directory at the front of PATH so that it is found before a real pkexec. It
  // needs dir to exist already, so the order of these two members matters.
  testlib::EnvGuard env{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")};
  RecordingPkexec() {
    dir.write("bin/pkexec",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\ncp \"$3\" \"" +
                  (dir / "installed.deb").string() + "\"\nexit ${PKEXEC_STATUS:-0}\n");
    // The file must be executable, or the search through PATH would pass it by.
    chmod((dir / "bin/pkexec").c_str(), 0755);
    // Without APPIMAGE the updater treats the program as installed from a deb.
    env.set("APPIMAGE", std::nullopt);
  }
  // The script creates this file when it runs, so its absence proves that nothing was started.
  bool called() const { return std::filesystem::exists(dir / "args"); }
};

// A signed .deb of `package_version` offered by a manifest of
// `offered_version`.
struct DebServer : UpdateServer {
  MinisignKey minisign;
  DebServer(const std::string& package_version, const std::string& offered_version) {
    // Replaces the values the base class set, before any request is served. The package must be
    // built before it is signed, and the public key has to become the one of the minisign tool
    // that made the signature.
    version = offered_version;
    package = build_deb(package_version);
    signature = minisign.sign(package);
    public_key = minisign.public_key_text();
  }
};

TEST(Updater, InstallsADebThroughPkexecAndDpkg) {
  RecordingPkexec pkexec;
  DebServer server("1.4.44", "1.4.44");
  Updater updater(server.config());
  auto found = updater.check({kHeaders, std::nullopt, std::nullopt});
  ASSERT_TRUE(found && *found);
  PendingUpdate update = std::move(**found);
  EXPECT_EQ(update.kind, InstallKind::Deb);
  // With no verified package in the update yet, the install must be refused.
  EXPECT_FALSE(updater.install(update)) << "installed before the download";
  auto downloaded = updater.download(update, {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  auto installed = updater.install(update);
  ASSERT_TRUE(installed) << installed.error();
  const std::string args = testlib::TempDir::read(pkexec.dir / "args");
  // The first ten characters cover "dpkg", "-i" and the start of an absolute path under the
  // temporary directory, whose full name changes from run to run.
  EXPECT_EQ(args.substr(0, 10), "dpkg\n-i\n/t");
  EXPECT_EQ(testlib::TempDir::read(pkexec.dir / "installed.deb"), server.package);

  // The script reads this variable when it runs, so the second install of the same update fails
  // with it. The package stays in the update after the first install, which allows the repeat.
  pkexec.env.set("PKEXEC_STATUS", "126");  // the user dismissed the password prompt
  auto refused = updater.install(update);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("exit status 126"), std::string::npos) << refused.error();
}

// The signature says who made a package, not which release it is: the
// package's own control file must name the offered version, and that version
// must be newer than the running one.
TEST(Updater, InstallsADebOnlyWhenItsOwnVersionIsTheOfferedNewerOne) {
  // Two comparisons decide at install time: the package's own version must equal the offered one,
  // and it must be above the running one. The last row depends on Debian's order, in which
  // 1.4.44+b1 is above 1.4.44, whereas semantic versions would call them equal.
  struct Case {
    const char* name;
    std::string package_version, offered, running;
    std::string refusal;  // empty: installed
  };
  const Case cases[] = {
      {"the offered version", "1.4.44", "1.4.44", "1.4.43", ""},
      {"an old signed package offered as newer", "1.4.40", "1.4.44", "1.4.43",
       "the update package is version 1.4.40, not the offered 1.4.44"},
      {"the running version offered as newer", "1.4.43", "1.4.44", "1.4.43",
       "the update package is version 1.4.43, not the offered 1.4.44"},
      {"another release than offered", "1.4.45", "1.4.44", "1.4.43",
       "the update package is version 1.4.45, not the offered 1.4.44"},
      {"not newer than what runs", "1.4.44", "1.4.44", "1.4.44",
       "the update package's version 1.4.44 is not newer than the running 1.4.44"},
      {"older in Debian's order", "1.4.44", "1.4.44", "1.4.44+b1",
       "the update package's version 1.4.44 is not newer than the running 1.4.44+b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPkexec pkexec;
    DebServer server(c.package_version, c.offered);
    Updater updater(server.config());
    auto found = updater.check({kHeaders, std::nullopt, std::nullopt});
    ASSERT_TRUE(found && *found);
    PendingUpdate update = std::move(**found);
    // Set after the check, which ran with 1.4.43 and so made the offer. Otherwise the rows with a
    // running version of 1.4.44 would end there and never reach the comparison in install().
    update.current_version = c.running;  // as the program that runs reports itself
    auto downloaded = updater.download(update, {});
    ASSERT_TRUE(downloaded) << downloaded.error();  // validly signed in every case
    auto installed = updater.install(update);
    if (c.refusal.empty()) {
      EXPECT_TRUE(installed) << installed.error();
      EXPECT_TRUE(pkexec.called());
    } else {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().find(c.refusal), std::string::npos) << installed.error();
      // The refusal has to come before any privileged command is started.
      EXPECT_FALSE(pkexec.called()) << "dpkg was run";
    }
  }
}

TEST(Updater, AnAppImageReplacesItself) {
  testlib::TempDir dir;
  const auto image = dir.write("Varnox.AppImage", "old image");
  // Must be set before the check, whose result already carries the install kind.
  testlib::EnvGuard env("APPIMAGE", image.string());
  UpdateServer server;
  Updater updater(server.config());
  auto found = updater.check({kHeaders, std::nullopt, std::nullopt});
  ASSERT_TRUE(found && *found);
  PendingUpdate update = std::move(**found);
  EXPECT_EQ(update.kind, InstallKind::AppImage);
  ASSERT_TRUE(updater.download(update, {}));
  ASSERT_TRUE(updater.install(update));
  // The downloaded bytes stand under the old path, so whatever starts the image by that path gets
  // the new version.
  EXPECT_EQ(testlib::TempDir::read(image), kPackage);
  struct stat info {};
  ASSERT_EQ(stat(image.c_str(), &info), 0);
  // The mask drops the file type bits. The new file must be executable, or the program could not
  // be started again.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // The image is the only entry expected in its directory, so a leftover from the replacement
  // would raise the count to 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
}

// The smallest manifest that is accepted: it leaves out the notes and the date, which are
// optional.
json manifest_for(const std::string& version, const std::string& package_url, const std::string& signature) {
  return json{{"version", version},
              {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", signature}}}}}};
}

// Runs `work` on a thread of its own and waits at most `limit` for it; on
// time-out the test fails and `cut` (ending the servers) lets the work end.
template <class T>
std::optional<T> within(std::chrono::seconds limit, std::function<T()> work, const std::function<void()>& cut) {
  // The async policy forces a real thread. With a deferred one, wait_for would return at once
  // without running the work.
  auto future = std::async(std::launch::async, std::move(work));
  if (future.wait_for(limit) == std::future_status::ready) return future.get();
  ADD_FAILURE() << "still running after " << limit.count() << " s";
  // The wait below, like the destructor of a future from std::async, blocks until the work ends.
  // Cutting the connection first is what lets it end, so that a hang becomes a failed test.
  cut();
  future.wait();
  return std::nullopt;
}

// A body that never ends, 64 KiB every 10 ms.
void stream_endlessly(testlib::StreamWriter& out) {
  // The loop ends only when a write fails, which happens once the client has hung up or the server
  // is closed.
  const std::string piece(64 * 1024, 'x');
  while (out.write(piece)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// At 64 KiB a piece, sixteen pieces reach the cap of 1048576 bytes. That takes about 160 ms of
// pauses, so the 15 s limit is reached only if the cap does not work.
TEST(Updater, AnEndlessManifestEndsTheCheckAtItsCap) {
  auto server = std::make_unique<HttpServer>([](const HttpRequest&) {
    HttpReply reply;
    reply.stream = stream_endlessly;
    return reply;
  });
  UpdaterConfig config{{server->url("/latest")}, SigningKey().public_key_text(), "1.4.43", "linux-x86_64"};
  // No time-out of the caller's: the cap alone ends it.
  auto found = within<Result<std::optional<PendingUpdate>>>(
      std::chrono::seconds(15), [&] { return Updater(config).check({kHeaders, std::nullopt, std::nullopt}); },
      [&] { server.reset(); });
  ASSERT_TRUE(found);
  ASSERT_FALSE(*found);
  EXPECT_NE(found->error().find("is larger than 1048576 bytes"), std::string::npos) << found->error();
}

// The package cap (1 MiB here) and the check's time-out (1 s) end a download
// that would otherwise hold its thread for as long as the server likes.
TEST(Updater, ADownloadEndsWhenThePackageIsTooLargeOrStalls) {
  // Promises 300000 bytes, which is below the cap, so the rows that use it can fail only by being
  // slow.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    testlib::HttpServer::RawHandler serve;
    std::string error;
  };
  const Case cases[] = {
      {"endless body",
       [](const HttpRequest&, testlib::HttpConnection& c) {
         // Without a Content-Length the size is unknown beforehand, so the cap has to be applied
         // to the bytes as they are counted.
         c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         const std::string piece(64 * 1024, 'x');
         while (c.write(piece) && c.pause(10)) {
         }
       },
       "the update package is larger than 1048576 bytes"},
      {"declared larger than the cap",
       [](const HttpRequest&, testlib::HttpConnection& c) {
         // Sends 4096 bytes and then goes quiet. The error about the size must therefore come from
         // the declared length, as waiting for the bytes would end as too slow instead.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\nConnection: close\r\n\r\n" +
                 std::string(4096, 'x'));
         while (c.pause(100)) {
         }
       },
       "the update package is larger than 1048576 bytes"},
      {"stalls after the head",
       [head](const HttpRequest&, testlib::HttpConnection& c) {
         c.write(head + std::string(1000, 'x'));
         while (c.pause(100)) {
         }
       },
       "Download request failed: Operation too slow"},
      {"trickles 500 bytes a second",
       [head](const HttpRequest&, testlib::HttpConnection& c) {
         c.write(head);
         // 100 bytes every 200 ms keep the connection busy, so a limit on silence alone would not
         // end it. The 300000 bytes would take ten minutes, and it is the low rate that has to
         // stop the download.
         while (c.write(std::string(100, 'x')) && c.pause(200)) {
         }
       },
       "Download request failed: Operation too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<HttpServer>();
    server->route("/package", c.serve);
    SigningKey key;
    server->route("/latest", [&](const HttpRequest&, testlib::HttpConnection& conn) {
      // The signature fits none of the bodies, which does not matter here: each download has to
      // end before there is a whole package to verify.
      conn.write(testlib::http_response(200, manifest_for("1.4.44", server->url("/package"), key.sign("x")).dump()));
    });
    UpdaterConfig config{{server->url("/latest")}, key.public_key_text(), "1.4.43", "linux-x86_64"};
    // 1 << 20 is 1048576, the number the expected messages name.
    config.max_package_bytes = 1 << 20;
    Updater updater(config);
    auto found = updater.check({kHeaders, std::chrono::milliseconds(1000), std::nullopt});
    ASSERT_TRUE(found && *found);
    PendingUpdate update = std::move(**found);
    const auto start = std::chrono::steady_clock::now();
    auto downloaded = within<VoidResult>(
        std::chrono::seconds(15), [&] { return updater.download(update, {}); }, [&] { server.reset(); });
    ASSERT_TRUE(downloaded);
    ASSERT_FALSE(*downloaded);
    EXPECT_NE(downloaded->error().find(c.error), std::string::npos) << downloaded->error();
    // Stricter than the 15 s guard: the download must end by its own limits, soon after the 1 s
    // that was given to the check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_FALSE(update.package);
  }
}

// What was asked for over https is never fetched over http, whoever answers
// with a redirect.
TEST(Updater, RedirectsOfAnHttpsManifestOrPackageStayOnHttps) {
  testlib::TempDir dir("varnox-updater-tls");
  const auto ca = netlib::make_test_ca(dir.path(), {"localhost"}, {"127.0.0.1"});
  // The endpoints are shared by the whole process. Adding the test authority lets the updater
  // accept the loopback server's certificate, and the last line of the test takes it out again.
  Endpoints::get().load_overrides_from(json{{"extra_ca_file", ca.ca_file.string()}});
  testlib::EnvGuard env("APPIMAGE", std::nullopt);

  SigningKey key;
  const std::string signature = key.sign(kPackage);
  HttpServer plain;
  HttpServer tls("127.0.0.1", 0, ca.server);
  // The body is passed as a function and called at each request, so the URLs in it are made when
  // they are needed. It is captured by value because it outlives this call.
  auto serve = [&](HttpServer& on, const std::string& path, std::function<std::string()> body) {
    on.route(path, [body](const HttpRequest&, testlib::HttpConnection& c) { c.write(testlib::http_response(200, body())); });
  };
  auto redirect = [](HttpServer& on, const std::string& path, std::function<std::string()> to) {
    on.route(path, [to](const HttpRequest&, testlib::HttpConnection& c) {
      c.write(testlib::http_response(302, "", {{"Location", to()}}));
    });
  };
  serve(plain, "/package", [] { return kPackage; });
  serve(tls, "/package", [] { return kPackage; });
  for (auto* on : {&plain, &tls}) {
    // The pointer is captured by value, since the loop variable is gone by the time a request
    // arrives. The other objects live as long as the test and can be captured by reference.
    serve(*on, "/latest", [&, on] { return manifest_for("1.4.44", on->url("/package"), signature).dump(); });
    serve(*on, "/latest-via-http", [&] { return manifest_for("1.4.44", tls.url("/to-http"), signature).dump(); });
  }
  redirect(tls, "/to-http", [&] { return plain.url("/package"); });
  redirect(tls, "/to-https", [&] { return tls.url("/latest"); });
  redirect(tls, "/manifest-to-http", [&] { return plain.url("/latest"); });
  redirect(plain, "/plain-to-plain", [&] { return plain.url("/latest"); });

  struct Case {
    std::string endpoint;
    bool checked, downloaded;
  };
  // A manifest redirected from https to http fails the check. A package redirected that way passes
  // the check and fails the download. A redirect within https works, and so does one within plain
  // http, as nothing was asked for over https there.
  const Case cases[] = {
      {tls.url("/manifest-to-http"), false, false},
      {tls.url("/latest-via-http"), true, false},
      {tls.url("/to-https"), true, true},
      {plain.url("/plain-to-plain"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Updater updater(UpdaterConfig{{c.endpoint}, key.public_key_text(), "1.4.43", "linux-x86_64"});
    auto found = updater.check({kHeaders, std::chrono::milliseconds(5000), std::nullopt});
    ASSERT_EQ(found && *found, c.checked) << (found ? "" : found.error());
    // Without an update there is nothing to move out or download, so the row ends here.
    if (!c.checked) continue;
    PendingUpdate update = std::move(**found);
    auto downloaded = updater.download(update, {});
    EXPECT_EQ(bool(downloaded), c.downloaded) << (downloaded ? "" : downloaded.error());
  }
  Endpoints::get().load_overrides_from(json::object());
}

// The page-facing plugin: resource ids, the window's progress channel.
Result<json> call_plugin(Plugin& plugin, AppHandle& app, const std::string& command, json args) {
  // The plugin answers through a callback, which may run on another thread. The promise turns that
  // into a return value, and the 20 s limit turns a missing answer into an error.
  std::promise<Result<json>> answer;
  PluginCall call{command, std::move(args), "main", [&answer](Result<json> r) { answer.set_value(std::move(r)); }};
  EXPECT_TRUE(plugin.invoke(app, call));
  auto future = answer.get_future();
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Err("no answer");
  return future.get();
}

TEST(UpdaterPlugin, ChecksAndDownloadsForAPageWithProgressOnItsChannel) {
  testlib::EnvGuard env("APPIMAGE", std::nullopt);
  UpdateServer server;
  AppHandle app;
  // Guards the list of events, since the emitter may be called from the thread that downloads.
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, json>> sent;
  app.set_window_emitter([&](std::string_view label, std::string_view event, const json& payload) -> VoidResult {
    std::lock_guard lock(mutex);
    sent.emplace_back(label, event, payload);
    return {};
  });
  UpdaterPlugin plugin{Updater(server.config())};

  // json::array keeps the headers a list of pairs. With plain braces the JSON library would turn a
  // list of pairs that start with a string into an object.
  auto checked = call_plugin(plugin, app, "check",
                             {{"headers", json::array({{"stage", "latest"}, {"Accept", "application/json"}})},
                              {"timeout", 5000}});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["version"], "1.4.44");
  EXPECT_EQ((*checked)["currentVersion"], "1.4.43");
  EXPECT_EQ((*checked)["body"], "Faster start");
  EXPECT_EQ((*checked)["rawJson"]["version"], "1.4.44");
  EXPECT_EQ(server.server->requests().front().header("stage"), "latest");

  auto downloaded = call_plugin(plugin, app, "download", {{"rid", (*checked)["rid"]}, {"onEvent", 7}});
  ASSERT_TRUE(downloaded) << downloaded.error();
  std::lock_guard lock(mutex);
  // At least Started, one Progress and Finished. The number of Progress events depends on how the
  // data arrives, so only their sum is compared.
  ASSERT_GE(sent.size(), 3u);
  std::uint64_t total = 0;
  for (const auto& [label, event, payload] : sent) {
    EXPECT_EQ(label, "main");
    EXPECT_EQ(event, "varnox://channel/7");
    if (payload["event"] == "Progress") total += payload["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(std::get<2>(sent.front()), (json{{"event", "Started"}, {"data", {{"contentLength", kPackage.size()}}}}));
  EXPECT_EQ(std::get<2>(sent.back()), (json{{"event", "Finished"}}));
  EXPECT_EQ(total, kPackage.size());

  // A number that names no update, or a resource of another kind, is refused.
  const auto foreign = resource_table(app).add(std::make_shared<int>(5));
  // 999 is an id that was not handed out here, while foreign is a valid id that holds an int. The
  // second shows that the type is checked as well as the number.
  for (json rid : {json(999), json(foreign)}) {
    auto refused = call_plugin(plugin, app, "install", {{"rid", rid}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("no update"), std::string::npos);
  }
  // A single header line as a string is not the list of pairs the command takes, and the error has
  // to name the argument.
  auto bad_headers = call_plugin(plugin, app, "check", {{"headers", "Accept: x"}});
  ASSERT_FALSE(bad_headers);
  EXPECT_NE(bad_headers.error().find("invalid args `headers`"), std::string::npos);
}

TEST(UpdaterPlugin, ATamperedPackageFailsTheDownloadCall) {
  UpdateServer server;
  // One bit is flipped after the signature was made, so the size and the manifest still fit and
  // only the verification can notice.
  server.package[5] ^= 1;
  AppHandle app;
  UpdaterPlugin plugin{Updater(server.config())};
  auto checked = call_plugin(plugin, app, "check", {{"headers", json::array()}});
  ASSERT_TRUE(checked && checked->is_object());
  // The combined command must stop at the failed verification and report it, before the install
  // step is reached.
  auto downloaded = call_plugin(plugin, app, "download_and_install", {{"rid", (*checked)["rid"]}});
  ASSERT_FALSE(downloaded);
  EXPECT_NE(downloaded.error().find("signature verification failed"), std::string::npos);
}

}  // namespace
}  // namespace varnox::platform

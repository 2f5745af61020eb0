// PyNaCl, an independent implementation, on the other side of every sealed
// format: it opens what we seal and verifies what we sign, and we open what
// it seals. The peer runs as /usr/bin/python3 (the interpreter with Debian's
// python3-nacl); the tests skip when it is not installed.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/fake_keychain.hpp"
#include "core/key_vault.hpp"
#include "core/sealed_box.hpp"
#include "core/session_crypto.hpp"
#include "core/token_store.hpp"
#include "core/user_keys.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/uuid.hpp"

namespace zembric::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// The status stays -1 when the shell could not be started or did not exit normally, so it cannot
// be mistaken for the peer's own 0 or 1.
struct PeerResult {
  int status = -1;
  std::vector<std::string> lines;
};

// Arguments are operation names, hex, decimal numbers and temporary paths:
// nothing a shell would interpret inside single quotes.
PeerResult run_peer(const std::vector<std::string>& args) {
  // The directory macro is a string literal that joins its neighbours at compile time, which puts
  // the whole script path inside one pair of single quotes.
  std::string command = std::string(kPython) + " '" ZEMBRIC_TEST_DATA_DIR "/nacl_peer.py'";
  for (const auto& arg : args) command += " '" + arg + "'";
  // Error output is dropped, so an expected refusal leaves no traceback in the test log. To see
  // why the peer failed, take this out for a moment.
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  PeerResult result;
  if (pipe == nullptr) return result;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Called only after reading to the end of the output: a peer that still had much to write could
  // otherwise block on a full pipe or be cut off. It returns a wait status, which the next line
  // unpacks.
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Splits at newlines without adding an empty last line: "a\nb\n" gives "a" and "b", and the loop
  // ends at position 4. For a last line without a newline, end is npos, and substr cuts the
  // oversized count to what is left.
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t end = out.find('\n', pos);
    result.lines.push_back(out.substr(pos, end - pos));
    pos = end == std::string::npos ? out.size() : end + 1;
  }
  return result;
}

// The one result line of a successful operation.
std::string peer(const std::vector<std::string>& args) {
  // A non-zero status marks the test as failed but does not stop it; the caller then gets the
  // first line or an empty string. Where the peer is meant to refuse, or prints two lines, use
  // run_peer instead.
  const PeerResult result = run_peer(args);
  EXPECT_EQ(result.status, 0) << args.front();
  return result.lines.empty() ? std::string() : result.lines.front();
}

// Takes any container with contiguous bytes behind data() and size(), so arrays, vectors and the
// spans of secrets share one helper.
template <class Bytes>
std::string hex(const Bytes& bytes) {
  return util::encode_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}
std::string hex_text(std::string_view text) {
  return util::encode_hex(text);
}

// The peer prints the secret key first and the public key second. at() throws if a line is
// missing, which ends the test where indexing would read past the vector.
X25519KeyPair peer_key_pair() {
  const PeerResult result = run_peer({"keypair"});
  EXPECT_EQ(result.lines.size(), 2u);
  X25519KeyPair pair;
  const util::Bytes secret = util::decode_hex(result.lines.at(0));
  const util::Bytes public_key = util::decode_hex(result.lines.at(1));
  std::copy(secret.begin(), secret.end(), pair.secret_key.data());
  std::copy(public_key.begin(), public_key.end(), pair.public_key.begin());
  return pair;
}

class NaclInteropTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    // A static local, so Python is started for this check once per test process and not again for
    // each test.
    static const bool available =
        std::system((std::string(kPython) + " -c 'import nacl' 2>/dev/null").c_str()) == 0;
    // Skipping in SetUp keeps the test body from running, so no test has to check for the peer
    // itself.
    if (!available) GTEST_SKIP() << kPython << " with PyNaCl (python3-nacl) is not installed";
  }

  // A fixed id keeps its part in the derived keys and signed messages the same on each run. Both
  // sides must be given its 16 raw bytes, not the text form.
  const util::Uuid delegation_ = util::Uuid::parse("6f1c2d0e-8a4b-4c3d-9e2f-1a2b3c4d5e6f");
};

TEST_F(NaclInteropTest, EnvelopesOpenOnTheOtherSideInBothDirections) {
  const X25519KeyPair user = generate_x25519_key_pair();
  const X25519KeyPair donor = generate_x25519_key_pair();
  // The first two arguments are one side's pair and the other side's public key. The last two are
  // the user's and then the donor's public key, whichever side is deriving.
  const SessionKeyBytes key = derive_session_key(donor, user.public_key, delegation_.bytes(),
                                                 user.public_key, donor.public_key);
  // The non-ASCII letters show that the bytes pass through unchanged; hex carries them through the
  // command line.
  const std::string plaintext = "{\"task_id\":\"x\",\"prompt\":\"ünïcode\"}";

  const util::Bytes ours = seal_envelope(key, util::bytes_of(plaintext));
  EXPECT_EQ(peer({"secretbox_open", hex(key.span()), hex(ours)}), hex_text(plaintext));

  const util::Bytes theirs =
      util::decode_hex(peer({"secretbox_seal", hex(key.span()), hex_text(plaintext)}));
  // 40 is the 24-byte nonce plus the 16-byte tag.
  EXPECT_EQ(theirs.size(), plaintext.size() + 40);
  EXPECT_EQ(util::bytes_to_string(open_envelope(key, theirs)), plaintext);

  util::Bytes changed = ours;
  changed[30] ^= 0x10;
  // Uses run_peer because status 1 is the expected outcome; peer() would count it as a failure.
  EXPECT_EQ(run_peer({"secretbox_open", hex(key.span()), hex(changed)}).status, 1);
}

TEST_F(NaclInteropTest, BothSidesOfTheHandshakeDeriveTheSameSessionKey) {
  // The user side is ours; the donor side is PyNaCl's Box precomputation
  // followed by HKDF from Python's hmac module.
  const X25519KeyPair user = generate_x25519_key_pair();
  const X25519KeyPair donor = peer_key_pair();
  const SessionKey ours = derive_user_side_session_key(
      user, util::encode_base64url(donor.public_key), delegation_.bytes());
  // Mirrors our call: own secret key, the other side's public key, the id, then the user's and the
  // donor's public keys in that order.
  const std::string theirs =
      peer({"session_key", hex(donor.secret_key.span()), hex(user.public_key),
            hex(delegation_.bytes()), hex(user.public_key), hex(donor.public_key)});
  EXPECT_EQ(hex(ours.key.span()), theirs);

  // And the other way round: our donor side against their user side.
  const X25519KeyPair their_user = peer_key_pair();
  // Here the donor's pair leads, yet the two closing keys keep the order user, donor. Swapping
  // them to match would give a different key.
  const SessionKeyBytes our_donor = derive_session_key(
      donor, their_user.public_key, delegation_.bytes(), their_user.public_key, donor.public_key);
  EXPECT_EQ(hex(our_donor.span()),
            peer({"session_key", hex(their_user.secret_key.span()), hex(donor.public_key),
                  hex(delegation_.bytes()), hex(their_user.public_key), hex(donor.public_key)}));
}

TEST_F(NaclInteropTest, HandshakeSignaturesVerifyWithPyNaCl) {
  const DeviceKeyPair device = load_or_create_device_key();
  const X25519KeyPair user = generate_x25519_key_pair();
  const X25519KeyPair donor = generate_x25519_key_pair();
  const auto& id = delegation_.bytes();

  // The signed message is the bare concatenation of 16 id bytes and the 32-byte user key, 48 bytes
  // without separators. It is rebuilt here by hand so that the peer checks the layout and not just
  // the signature.
  const std::string user_message = hex(id) + hex(user.public_key);
  const auto user_sig = sign_delegation_request(device.secret_key, id, user.public_key);
  EXPECT_EQ(peer({"verify", hex(device.public_key), user_message, hex(user_sig)}), "ok");

  // The reply covers both keys, 80 bytes in all, with the signer's own key ahead of the user's.
  // The session key derivation takes them the other way round.
  const std::string donor_message = hex(id) + hex(donor.public_key) + hex(user.public_key);
  const auto donor_sig =
      sign_handshake_reply(device.secret_key, id, donor.public_key, user.public_key);
  EXPECT_EQ(peer({"verify", hex(device.public_key), donor_message, hex(donor_sig)}), "ok");
  // Not over the derivation's key order.
  const std::string swapped = hex(id) + hex(user.public_key) + hex(donor.public_key);
  EXPECT_EQ(run_peer({"verify", hex(device.public_key), swapped, hex(donor_sig)}).status, 1);

  // Their signature passes our verification seam and our strict decoders.
  const PeerResult signed_by_them = run_peer({"sign", hex(device.seed()), user_message});
  // ASSERT, because both lines are indexed below. The first is the public key the peer derived
  // from our seed, the second its signature.
  ASSERT_EQ(signed_by_them.lines.size(), 2u);
  EXPECT_EQ(signed_by_them.lines[0], hex(device.public_key));
  const auto their_sig = decode_ed25519_signature_b64(
      util::encode_base64url(util::decode_hex(signed_by_them.lines[1])));
  EXPECT_EQ(their_sig, user_sig);  // Ed25519 is deterministic
  EXPECT_TRUE(verify_delegation_request(
      decode_ed25519_public_key_b64(util::encode_base64url(device.public_key)), id, user.public_key,
      their_sig));
}

TEST_F(NaclInteropTest, SealedBoxesCrossInBothDirections) {
  const X25519KeyPair theirs = peer_key_pair();
  const std::string result = "durable task result";
  // The same key serves as user and escrow, so one secret key is enough to open both copies in the
  // loop.
  const auto sealed =
      seal_to_user_and_escrow_b64(util::bytes_of(result), util::encode_base64url(theirs.public_key),
                                  util::encode_base64url(theirs.public_key));
  for (const auto& text : {sealed.user, sealed.escrow}) {
    EXPECT_EQ(peer({"open_box", hex(theirs.secret_key.span()), hex(util::decode_base64url(text))}),
              hex_text(result));
  }

  const X25519KeyPair ours = generate_x25519_key_pair();
  const util::Bytes from_them =
      util::decode_hex(peer({"seal_box", hex(ours.public_key), hex_text(result)}));
  EXPECT_EQ(util::bytes_to_string(open_sealed_result_b64(ours, util::encode_base64url(from_them))),
            result);
}

TEST_F(NaclInteropTest, VaultsOpenOnTheOtherSideInBothDirections) {
  const std::string passphrase = "vault passphrase";
  // Creates the vault with the costs 2 and 65536, the same numbers that the peer gets as decimal
  // text further down.
  const UserVaultSetup setup = setup_user_vault(
      passphrase, util::encode_base64url(generate_x25519_key_pair().public_key), 2, 65536);
  const PeerResult opened =
      run_peer({"vault_open", hex_text(setup.vault_json), hex_text(passphrase)});
  ASSERT_EQ(opened.status, 0);
  ASSERT_EQ(opened.lines.size(), 2u);
  EXPECT_EQ(opened.lines[0], hex(setup.key_pair.secret_key.span()));
  EXPECT_EQ(opened.lines[1], hex(setup.key_pair.public_key));
  EXPECT_EQ(run_peer({"vault_open", hex_text(setup.vault_json), hex_text("wrong")}).status, 1);

  // The reply is the vault's JSON in hex, then the secret key that the peer sealed into it.
  const PeerResult created = run_peer({"vault_create", hex_text(passphrase), "2", "65536"});
  ASSERT_EQ(created.lines.size(), 2u);
  const std::string vault_json = util::bytes_to_string(util::decode_hex(created.lines[0]));
  const X25519KeyPair unlocked = unlock_user_vault_json(vault_json, passphrase);
  EXPECT_EQ(hex(unlocked.secret_key.span()), created.lines[1]);
}

TEST_F(NaclInteropTest, TheTokenFileIsChaCha20Poly1305UnderTheHkdfKey) {
  // The store is given a finished path below, and nothing earlier in this test has created the
  // folder.
  fs::create_directories(product_dir());
  const fs::path path = product_dir() / "tokens.enc";
  const util::Bytes seed(32, 0x21);
  EncryptedFileTokenStore store(path, seed);
  store.save(TokenSet("a", "r", util::parse_rfc3339("2025-06-01T12:00:00.5Z")));
  // The seed and the label go to the peer separately, so it has to derive the file key itself. The
  // fraction .5 is written with three digits, as .500Z.
  EXPECT_EQ(peer({"file_open", hex(seed), hex_text(kTokenFileInfoLabel), path.string()}),
            hex_text(R"({"access_token":"a","refresh_token":"r",)"
                     R"("access_expires_at":"2025-06-01T12:00:00.500Z"})"));

  const std::string json =
      R"({"access_token":"x","refresh_token":"y","access_expires_at":"2030-01-01T00:00:00Z"})";
  // The peer overwrites the file that the store has just saved. The load below must return the new
  // tokens, so a store that kept the old ones in memory would fail here.
  EXPECT_EQ(
      peer({"file_seal", hex(seed), hex_text(kTokenFileInfoLabel), hex_text(json), path.string()}),
      "ok");
  EXPECT_EQ(store.load(), TokenSet("x", "y", util::parse_rfc3339("2030-01-01T00:00:00Z")));
}

TEST_F(NaclInteropTest, TheCachedKeyPairFileUsesItsOwnLabelUnderTheDeviceSeed) {
  test::FakeKeychain keychain;
  // Makes probe() answer false, which sends the key pair to the encrypted file instead of the
  // keychain.
  keychain.usable = false;
  const X25519KeyPair keys = generate_x25519_key_pair();
  store_cached_user_keys(keys, keychain);
  // Has to return the device key whose seed protected the file in the call above; a fresh key
  // would not open it.
  const DeviceKeyPair device = load_or_create_device_key();
  const std::string path = (product_dir() / "user-keys.enc").string();
  EXPECT_EQ(
      peer({"file_open", hex(device.seed()), hex_text(kUserKeysFileInfoLabel), path}),
      hex_text("{\"public_key\":\"" + util::encode_base64url(keys.public_key) +
               "\",\"secret_key\":\"" + util::encode_base64url(keys.secret_key.span()) + "\"}"));
  // The token file's label does not open it.
  EXPECT_EQ(run_peer({"file_open", hex(device.seed()), hex_text(kTokenFileInfoLabel), path}).status,
            1);
}

}  // namespace
}  // namespace zembric::core

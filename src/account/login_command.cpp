#include "account/login_command.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "account/enrolment.hpp"
#include "account/vault_commands.hpp"
#include "async/blocking.hpp"
#include "console/console_style.hpp"
#include "util/error.hpp"

namespace zembric::account {
namespace {

using console::ACCENT_TEAL;
using console::MUTED_SLATE;
using console::paint_styled;
using console::PanelBlank;
using console::PanelRow;
using console::PanelText;
using console::render_panel;

std::function<void(std::string_view)> or_default(std::function<void(std::string_view)> f,
                                                 void (*fallback)(std::string_view)) {
  return f ? std::move(f) : std::function<void(std::string_view)>(fallback);
}

PanelRow welcome_row(std::string_view command, std::string_view description) {
  return PanelText{paint_styled(fmt::format("{:<24}", command), ACCENT_TEAL, false) + "  " +
                   paint_styled(description, MUTED_SLATE, false)};
}

constexpr std::string_view kManualEnrol = "Run `zembric donor enrol` manually if needed.\n";

}  // namespace

std::vector<std::string> login_welcome_lines() {
  return render_panel("Welcome to Zembric",
                      {PanelText{paint_styled("You're logged in. Three commands cover everything:",
                                              MUTED_SLATE, false)},
                       PanelBlank{}, welcome_row("zembric \"your prompt\"", "run a one-shot task"),
                       welcome_row("zembric chat", "interactive session (/help inside)"),
                       welcome_row("zembric donor", "share your AI plan and earn coins")});
}

void print_login_welcome(std::function<void(std::string_view)> write) {
  const auto out = or_default(std::move(write), write_stderr);
  std::string text = "\n";
  for (const auto& line : login_welcome_lines()) text += line + "\n";
  text += "\n";
  out(text);
}

namespace {

// The token was just obtained for this step; it is not refreshed again.
ServiceSession enrol_session(const std::string& base_url, std::string token,
                             const LoginCommandSeams& seams) {
  return ServiceSession(base_url, fixed_token(std::move(token)),
                        SessionOptions{.client = seams.enrol_options});
}

}  // namespace

async::Task<void> run_login(std::string base_url, LoginCommandSeams seams) {
  const auto print = or_default(seams.login.print, write_stdout);
  const auto warn = or_default(seams.warn, write_stderr);

  co_await device_code_login(base_url, seams.login);

  std::optional<std::string> token;
  try {
    token = co_await get_access_token(base_url, seams.login.access);
  } catch (const std::exception& error) {
    warn(fmt::format("Warning: could not fetch access token after login: {}.\n", error.what()));
  }

  if (token) {
    std::optional<core::DeviceKeyPair> device;
    try {
      device = co_await async::run_blocking(seams.load_device_key);
    } catch (const std::exception& error) {
      warn(fmt::format("Warning: could not load device key: {}.\n{}", error.what(), kManualEnrol));
    }
    if (device) {
      std::optional<std::string> failure;
      try {
        // enrol_device takes its own copy; both copies wipe themselves.
        const EnrolResponse answer =
            co_await enrol_device(enrol_session(base_url, *token, seams), std::move(*device));
        print(fmt::format("✓ Device registered (id: {}).\n", answer.deviceId.to_string()));
      } catch (const std::exception& error) {
        failure = error.what();
      }
      device.reset();
      if (failure) {
        warn(fmt::format("Warning: device registration failed: {}.\n{}", *failure, kManualEnrol));
      }
    }
  }

  std::optional<std::string> vault_failure;
  try {
    std::optional<core::X25519KeyPair> cached =
        co_await async::run_blocking(seams.load_cached_user_keys);
    const bool has_keys = cached.has_value();
    cached.reset();
    if (!has_keys) {
      if (seams.offer_vault) {
        co_await seams.offer_vault(base_url);
      } else {
        co_await offer_vault_after_login(base_url,
                                         VaultSeams{.access = seams.login.access, .print = print});
      }
    }
  } catch (const std::exception& error) {
    vault_failure = error.what();
  }
  if (vault_failure) {
    print(fmt::format("(Skipped encryption-vault setup: {})\n", *vault_failure));
    print("You can set it up anytime with: zembric vault setup\n");
  }

  print_login_welcome(seams.warn);
}

async::Task<void> run_enrol(std::string base_url, LoginCommandSeams seams) {
  const auto print = or_default(seams.login.print, write_stdout);
  std::string token;
  try {
    token = co_await ensure_access_token(base_url, seams.login);
  } catch (...) {
    util::rethrow_with_context("login required before enrolment");
  }
  std::optional<core::DeviceKeyPair> device;
  try {
    device = co_await async::run_blocking(seams.load_device_key);
  } catch (...) {
    util::rethrow_with_context("loading device key pair");
  }
  EnrolResponse answer;
  try {
    answer =
        co_await enrol_device(enrol_session(base_url, std::move(token), seams), std::move(*device));
  } catch (...) {
    device.reset();
    util::rethrow_with_context("device enrolment failed");
  }
  device.reset();
  print(fmt::format("Device registered (id: {}).\n", answer.deviceId.to_string()));
}

}  // namespace zembric::account

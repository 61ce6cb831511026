/*
 * Dispatches the qxauthor command line. RunAuthor answers the help and version words itself, finds
 * the table entry whose name equals the first argument, and passes the remaining arguments to that
 * entry's run function. Options_c splits a command's arguments into named values and positionals.
 * Commands query it with Has, Get, GetAll and GetNumber. A parse failure or a GetNumber range
 * failure is stored rather than thrown, so a command checks ok() after its GetNumber calls.
 */
#include "tools/author/command.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "platform/version.h"

namespace qx::author {

extern const Command_t kRtpatchCommand;
extern const Command_t kApplyCommand;
extern const Command_t kKeygenCommand;
extern const Command_t kSignCommand;
extern const Command_t kPatchsetCommand;
extern const Command_t kServerfolderCommand;
extern const Command_t kVerifyCommand;

// The table is built on the first call, and commands are listed in the overview in this order.
const std::vector<Command_t>& Commands() {
  static const std::vector<Command_t> commands = {kRtpatchCommand, kApplyCommand, kKeygenCommand, kSignCommand,
                                                  kPatchsetCommand, kServerfolderCommand, kVerifyCommand};
  return commands;
}

namespace {

void Overview(std::ostream& out) {
  out << "usage: qxauthor COMMAND [OPTIONS] ARGS...\n"
         "Authoring tools for Quorvex Online patches.\n\ncommands:\n";
  // Each name is left-aligned in a 14-column field, so that the summaries line up.
  for (const Command_t& c : Commands()) out << "  " << std::left << std::setw(14) << c.name << c.summary << "\n";
  out << "\n'qxauthor COMMAND --help' describes a command; 'qxauthor --version' tells the build.\n";
}

}  // namespace

int RunAuthor(const Args& args, std::ostream& out, std::ostream& err) {
  // With no arguments the overview goes to err and the exit status is 2, the same as a usage
  // error.
  if (args.empty()) {
    Overview(err);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    Overview(out);
    return 0;
  }
  if (args[0] == "--version") {
    out << VersionLine("qxauthor") << "\n";
    return 0;
  }
  for (const Command_t& c : Commands()) {
    if (args[0] != c.name) continue;
    Args rest(args.begin() + 1, args.end());
    // --help or -h anywhere after the command name prints that command's help and runs nothing,
    // even where it would have been an option's value.
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
        std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
      out << c.help;
      return 0;
    }
    return c.run(rest, out, err);
  }
  err << "qxauthor: unknown command '" << args[0] << "'\n";
  Overview(err);
  return 2;
}

// A "--" ends option parsing, and everything after it is positional. An argument shorter than two
// characters or not starting with '-', such as "-", is also positional. A flag given with "=value"
// is looked up as a valued option, and so is reported as unknown unless it is also valued. The
// first error stops parsing.
Options_c::Options_c(const Args& args, const std::vector<std::string>& valued, const std::vector<std::string>& flags) {
  auto contains = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a == "--") {
      if (a == "--") {
        m_positional.insert(m_positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      m_positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    if (std::size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (contains(flags, name) && !inlineValue) {
      m_values.emplace_back(name, "");
    } else if (contains(valued, name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          m_error = "option " + name + " needs a value";
          return;
        }
        value = args[++i];
      }
      m_values.emplace_back(name, value);
    } else {
      m_error = "unknown option " + a;
      return;
    }
  }
}

bool Options_c::Has(const std::string& name) const {
  return std::any_of(m_values.begin(), m_values.end(), [&](const auto& v) { return v.first == name; });
}

// A repeated option yields its last value, and fallback is returned when the option is absent.
std::string Options_c::Get(const std::string& name, const std::string& fallback) const {
  std::string result = fallback;
  for (const auto& [n, v] : m_values) {
    if (n == name) result = v;
  }
  return result;
}

std::vector<std::string> Options_c::GetAll(const std::string& name) const {
  std::vector<std::string> all;
  for (const auto& [n, v] : m_values) {
    if (n == name) all.push_back(v);
  }
  return all;
}

// Base 0 accepts "0x1000" and leading-zero octal. The whole text must be consumed. Example: "4k"
// stops after one character, so it is refused. A refused value sets m_error and returns fallback.
long long Options_c::GetNumber(const std::string& name, long long fallback, long long low, long long high) {
  if (!Has(name)) return fallback;
  const std::string text = Get(name);
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, 0);
  } catch (...) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < low || value > high) {
    m_error = "option " + name + " wants a number from " + std::to_string(low) + " to " + std::to_string(high) +
              ", not '" + text + "'";
    return fallback;
  }
  return value;
}

}  // namespace qx::author

// The grammar of the console program, handed to CLI11, and the help layout.
//
// Every value is taken as text first and checked by our own validators:
// CLI11's number conversion accepts octal and hexadecimal prefixes and
// leading blanks, which would make "-t 010" mean eight threads. Paths are
// kept as the platform delivered them; only the texts (entry names,
// --from, the password) must be valid UTF-8.
#include "cli/args.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>
#include <sstream>

#include "core/decimal.h"
#include "core/os/os.h"
#include "core/utf8.h"

namespace quelva::cli {

namespace {

// ---------------------------------------------------------------- values

std::string check_threads(const std::string& text) {
  // A CLI11 validator answers with an empty string to accept a value and with the error text to
  // refuse it. The test is whether the optional holds a value, so a count of 0 passes.
  return parse_thread_count(text) ? std::string() : "'" + text + "' is not a thread count (0 or more)";
}

std::string check_level(const std::string& text) {
  return parse_level(text) ? std::string() : "'" + text + "' is not a compression level (0 to 9)";
}

std::string check_utf8(const std::string& text) {
  return is_valid_utf8(text) ? std::string() : "the value is not valid UTF-8 text";
}

// The empty second argument is the validator's description. CLI11 appends a non-empty one to the
// option's type name, which would then show up in the "<THREADS>" that option_name prints.
const CLI::Validator kThreads(check_threads, "", "THREADS");
const CLI::Validator kLevel(check_level, "", "LEVEL");
const CLI::Validator kText(check_utf8, "", "TEXT");

// Used for the archive, --output and the FILES of add, which carry no kText check. The FILES of
// extract stay plain text, since they name entries inside the archive.
std::filesystem::path arg_path(const std::string& arg) { return os::path_from_utf8(arg); }

// ---------------------------------------------------------------- help

// Help in three blocks: what the command does, how it is called, and one
// aligned row per command, argument and option. Defaults are noted after
// the help text as "[default: X]".
class HelpFormatter : public CLI::Formatter {
 public:
  // Collects the rows of all blocks first and writes them afterwards, because the column width is
  // shared and depends on the longest left side among them.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::ostringstream out;
    out << app->get_description() << "\n\n";
    out << "Usage: " << usage_line(app, name) << "\n";

    std::vector<Row> commands;
    // The filter that accepts everything matters: without a filter, get_subcommands returns just
    // the subcommands seen while parsing, and the help would list none of the others.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
      std::string left = sub->get_name();
      for (const std::string& alias : sub->get_aliases()) left += ", " + alias;
      commands.push_back({left, sub->get_description()});
    }
    std::vector<Row> arguments;
    std::vector<Row> options;
    std::vector<Row> builtin;  // help and version, always last
    // Positionals are told apart first. The help flag is then known by its pointer and the version
    // flag by having "version" as its sole long name; what remains is an ordinary option.
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_positional()) {
        arguments.push_back({positional_name(opt), opt_help(opt)});
      } else if (opt == app->get_help_ptr() || opt->get_lnames() == std::vector<std::string>{"version"}) {
        builtin.push_back({option_name(opt), opt_help(opt)});
      } else {
        options.push_back({option_name(opt), opt_help(opt)});
      }
    }
    options.insert(options.end(), builtin.begin(), builtin.end());

    size_t width = 0;
    for (const auto* rows : {&commands, &arguments, &options})
      for (const Row& r : *rows) width = std::max(width, r.left.size());
    // The cap keeps one very long name from pushing all help texts to the right. For extract the
    // longest left side is "-p, --password <PASSWORD>" with 25 characters, so the cap does not
    // apply there.
    width = std::min<size_t>(width, 30);

    write_block(out, "Commands", commands, width);
    write_block(out, "Arguments", arguments, width);
    write_block(out, "Options", options, width);
    return out.str();
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    return "Usage: " + usage_line(app, name) + "\n";
  }

  // Public because usage_error prints the same line outside the formatter. For extract the part
  // after the program's name reads "extract [OPTIONS] <ARCHIVE> [FILES]...". An empty name falls
  // back to the app's own.
  static std::string usage_line(const CLI::App* app, const std::string& name) {
    std::string line = name.empty() ? app->get_name() : name;
    line += " [OPTIONS]";
    if (!app->get_subcommands([](const CLI::App*) { return true; }).empty()) line += " <COMMAND>";
    for (const CLI::Option* opt : app->get_options())
      if (opt->get_positional()) line += " " + positional_name(opt);
    return line;
  }

 private:
  struct Row {
    std::string left;
    std::string right;
  };

  static void write_block(std::ostream& out, const char* title, const std::vector<Row>& rows, size_t width) {
    // A block without rows leaves out its title too, so a command without subcommands shows no
    // "Commands" heading.
    if (rows.empty()) return;
    out << "\n" << title << ":\n";
    for (const Row& r : rows) {
      std::string line = "  " + r.left;
      // A row without help text, such as ARCHIVE of extract, ends after its name, with no trailing
      // blanks.
      if (!r.right.empty()) {
        // Both branches start the help at column width + 4. With width 25, "-h, --help" (10
        // characters) gets 17 blanks after the indent of 2, which makes 29; a longer name moves
        // its help to the next line, behind 29 blanks. The test must come before the subtraction,
        // which is unsigned and would wrap around for a long name.
        if (r.left.size() > width) {
          line += "\n" + std::string(width + 4, ' ');
        } else {
          line += std::string(width - r.left.size() + 2, ' ');
        }
        line += r.right;
      }
      out << line << "\n";
    }
  }

  static std::string positional_name(const CLI::Option* opt) {
    const std::string name = opt->get_name(true);
    // Repeatable arguments are recognised before required ones, so they appear as "[FILES]..."
    // whatever get_required says.
    if (opt->get_items_expected_max() > 1) return "[" + name + "]...";
    return opt->get_required() ? "<" + name + ">" : "[" + name + "]";
  }

  static std::string option_name(const CLI::Option* opt) {
    std::string left;
    const auto& shorts = opt->get_snames();
    const auto& longs = opt->get_lnames();
    // The four blanks stand in for "-t, ", so long names line up whether or not an option has a
    // short one.
    left += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
    if (!longs.empty()) left += "--" + longs.front();
    // Flags expect no items and therefore show no type; "--from" expects one and becomes "--from
    // <FOLDER>".
    if (opt->get_items_expected_min() > 0) left += " <" + opt->get_type_name() + ">";
    return left;
  }

  static std::string opt_help(const CLI::Option* opt) {
    std::string text = opt->get_description();
    // Shows only what default_str was given. The level option gave "6", so its help ends in
    // "[default: 6]".
    if (!opt->get_default_str().empty())
      text += (text.empty() ? "" : " ") + std::string("[default: ") + opt->get_default_str() + "]";
    return text;
  }
};

// ---------------------------------------------------------------- grammar

// Storage the parser fills; turned into the records afterwards.
struct CommonValues {
  // Must itself be a valid count: validators run only on values the user typed, and
  // read_common_args dereferences the parsed result without testing it.
  std::string threads = "0";
  std::string password;
  bool pause_on_error = false;
  bool pause = false;
  // Tells -p with an empty value apart from no -p at all, which the password string alone cannot
  // do. The app owns the option.
  CLI::Option* password_opt = nullptr;
};

// CLI11 keeps references to these fields and writes through them while parsing, so the object must
// stay in place and outlive the parse. The pointers are not owned: they refer to parts of the app
// that cli_command builds, and are valid as long as it lives. The prefixes x_, l_, t_ and a_
// separate the values of extract, list, test and add.
struct Values {
  CLI::App* extract = nullptr;
  CLI::App* list = nullptr;
  CLI::App* test = nullptr;
  CLI::App* add = nullptr;
  CLI::App* help = nullptr;

  std::string x_archive, l_archive, t_archive, a_archive;
  std::vector<std::string> x_files, a_files;
  std::string x_from, x_output;
  CLI::Option *x_from_opt = nullptr, *x_output_opt = nullptr;
  bool x_here = false, x_overwrite = false, x_skip = false, x_rename = false;
  // The real default when -l is absent. The default_str("6") on the option changes just the help
  // text, so the two have to be changed together; this one must also pass parse_level.
  std::string a_level = "6";
  bool a_overwrite = false;
  CommonValues x_common, l_common, t_common, a_common;
  std::string help_topic;
};

// A flag takes no value and may be given once.
CLI::Option* add_flag(CLI::App* app, const std::string& names, bool& target, const std::string& help) {
  // The Throw policy turns a repeated flag into a parse error, which usage_message rewords as
  // "cannot be used more than once".
  return app->add_flag(names, target, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

// Gives a subcommand its own copy of the shared options, bound to its own CommonValues, so that
// read_common_args can later read whichever set belongs to the command that ran.
void add_common_args(CLI::App* sub, CommonValues& v) {
  const std::string group = "Common";
  sub->add_option("-t,--threads", v.threads, "Worker threads [default: all logical CPUs]")
      ->type_name("THREADS")
      ->check(kThreads)
      ->default_str("0")
      ->group(group);
  v.password_opt =
      sub->add_option("-p,--password", v.password, "Password for encrypted archives [default: ask when needed]")
          ->type_name("PASSWORD")
          ->check(kText)
          ->group(group);
  add_flag(sub, "--pause-on-error", v.pause_on_error, "On failure, keep the console open until Enter is pressed")
      ->group(group);
  add_flag(sub, "--pause", v.pause, "Always keep the console open until Enter is pressed")->group(group);
}

CLI::Option* add_archive(CLI::App* sub, std::string& target, const std::string& help) {
  return sub->add_option("ARCHIVE", target, help)->required()->type_name("ARCHIVE");
}

void add_subcommands(CLI::App& app, Values& v) {
  // extract
  v.extract = app.add_subcommand("extract", "Extract an archive");
  {
    CLI::App* s = v.extract;
    const std::string g = "Extract";
    add_archive(s, v.x_archive, "")->group(g);
    // Kept in a variable because --from refers to it below: needs(files) refuses --from when no
    // FILES are given.
    CLI::Option* files =
        s->add_option("FILES", v.x_files, "Only these files or folders (archive paths) [default: everything]")
            ->type_name("FILES")
            ->check(kText)
            ->group(g);
    v.x_from_opt = s->add_option("--from", v.x_from,
                                 "Write the picked entries relative to this archive folder, not with full paths")
                       ->type_name("FOLDER")
                       ->check(kText)
                       ->needs(files)
                       ->group(g);
    v.x_output_opt =
        s->add_option("-o,--output", v.x_output, "Output directory [default: a folder named after the archive]")
            ->type_name("OUTPUT")
            ->group(g);
    CLI::Option* here = add_flag(s, "--here", v.x_here, "Extract into the folder that contains the archive")->group(g);
    // Both options decide where the files go, so giving the two together is an error rather than
    // one silently winning.
    v.x_output_opt->excludes(here);
    here->excludes(v.x_output_opt);
    CLI::Option* yes = add_flag(s, "-y,--yes", v.x_overwrite, "Overwrite existing files without asking")->group(g);
    CLI::Option* skip = add_flag(s, "--skip-existing", v.x_skip, "Keep existing files without asking")->group(g);
    CLI::Option* ren =
        add_flag(s, "--rename-existing", v.x_rename, "Extract under a new name (\"file (1).txt\") when a file exists")
            ->group(g);
    // At most one conflict flag, refused in either order.
    for (CLI::Option* a : {yes, skip, ren})
      for (CLI::Option* b : {yes, skip, ren})
        if (a != b) a->excludes(b);
    add_common_args(s, v.x_common);
    s->alias("x");
  }
  // list
  v.list = app.add_subcommand("list", "List an archive's contents");
  add_archive(v.list, v.l_archive, "")->group("List");
  add_common_args(v.list, v.l_common);
  v.list->alias("l");
  // test
  v.test = app.add_subcommand("test", "Decode everything and verify checksums without writing files");
  add_archive(v.test, v.t_archive, "")->group("Test");
  add_common_args(v.test, v.t_common);
  v.test->alias("t");
  // add
  v.add = app.add_subcommand("add", "Create a ZIP archive from files and folders (with -p, encrypted with AES-256)");
  {
    CLI::App* s = v.add;
    const std::string g = "Add";
    add_archive(s, v.a_archive, "The archive to create (.zip)")->group(g);
    s->add_option("FILES", v.a_files, "Files and folders to put in it")->type_name("FILES")->group(g);
    s->add_option("-l,--level", v.a_level, "Compression level: 0 (store) to 9 (smallest, slowest)")
        ->type_name("LEVEL")
        ->check(kLevel)
        ->default_str("6")
        ->group(g);
    add_flag(s, "-y,--yes", v.a_overwrite, "Replace the archive if it already exists")->group(g);
    add_common_args(s, v.a_common);
    s->alias("a");
  }
  // help [COMMAND]
  v.help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  v.help->add_option("COMMAND", v.help_topic, "Print help for the subcommand(s)")->type_name("COMMAND");
}

std::unique_ptr<CLI::App> cli_command(Values& v) {
  // Held on the heap so that the pointers stored in Values, and those between parent and
  // subcommands, stay valid when the app is returned.
  auto app = std::make_unique<CLI::App>("Quelva: fast archive extractor (command line)", kProgramName);
  // The formatter and help flag are set before add_subcommands because CLI11 copies them from the
  // parent when a subcommand is created; set later, the subcommands would keep CLI11's own layout.
  // The version flag is not passed on.
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_help_flag("-h,--help", "Print help");
  app->set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion, "Print version");
  // Exactly one subcommand must be given. parse_command_line relies on this when it treats
  // whatever is not help, extract, list or test as add.
  app->require_subcommand(1);
  add_subcommands(*app, v);
  return app;
}

Common read_common_args(const CommonValues& v) {
  Common c;
  // The dereference holds because the text either passed kThreads or is the initial "0".
  c.threads = *parse_thread_count(v.threads);
  // Left unset when -p is absent; an empty password that was typed is still passed on as a value.
  if (v.password_opt->count() > 0) c.password = v.password;
  c.pause_on_error = v.pause_on_error;
  c.pause = v.pause;
  return c;
}

// The most specific command the parser reached, for the usage line.
const CLI::App* failing_command(const CLI::App& app) {
  const CLI::App* at = &app;
  for (;;) {
    // Without a filter this returns the subcommands that were parsed. The loop ends at the root if
    // none was recognised, and at extract if, say, extract lacked its archive.
    auto subs = at->get_subcommands();
    if (subs.empty()) return at;
    at = subs.front();
  }
}

std::string full_name(const CLI::App* at) {
  std::string name = at->get_name();
  // Walks up to the root and puts each parent's name in front, giving the program's name followed
  // by the subcommand.
  for (const CLI::App* p = at->get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
  return name;
}

// Writes the message with the usage of the command that failed and returns 2, the exit code for
// wrong usage; help and version that were asked for give 0.
int usage_error(const CLI::App& app, const std::string& message, std::ostream& err) {
  const CLI::App* at = failing_command(app);
  err << "error: " << message << "\n\n"
      << "Usage: " << HelpFormatter::usage_line(at, full_name(at)) << "\n\n"
      << "For more information, try '--help'.\n";
  return 2;
}

// CLI11's messages, reworded where they read poorly: arguments left over
// are listed by CLI11 in reverse order, and a misspelt command is reported
// as a missing one.
std::string usage_message(CLI::App& app, const std::vector<std::string>& args, const CLI::ParseError& e) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // The argument true includes leftovers held by subcommands: for "list a.zip b.zip" the extra
    // word belongs to list, not to the root.
    std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty()) return "unexpected argument '" + extras.front() + "'";
  }
  // Reached when no subcommand was recognised although something was typed. "exract a.zip" reports
  // the subcommand 'exract', while a first word with a dash is reported as an argument.
  if (app.get_subcommands().empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !args.empty()) {
    const std::string& first = args.front();
    if (!first.empty() && first.front() == '-') return "unexpected argument '" + first + "'";
    return "unrecognized subcommand '" + first + "'";
  }
  // Cuts CLI11's text at this phrase and keeps the option's name: "--pause: At Most 1 required but
  // received 2" becomes "--pause cannot be used more than once". It depends on CLI11's exact
  // wording; if that differs, the original message is shown.
  const size_t at_most = what.find(": At Most 1 required but received");
  if (at_most != std::string::npos) return what.substr(0, at_most) + " cannot be used more than once";
  return what;
}

// Flags take no value: CLI11 would read "--pause=true" as a plain --pause.
std::optional<std::string> flag_with_value(const std::vector<std::string>& args) {
  // Has to match the add_flag calls above plus help and version; a flag missing here is not caught
  // by this check.
  static const char* const kFlags[] = {"--here",           "--yes",   "--skip-existing", "--rename-existing",
                                       "--pause-on-error", "--pause", "--help",          "--version"};
  for (const std::string& arg : args) {
    // Words after a bare "--" are positional, so a file named "--pause=x" can still be given
    // there.
    if (arg == "--") break;
    const size_t eq = arg.find('=');
    // Only words of the form "--name=value" are looked at. "--from=docs" also gets this far but
    // matches no flag and is left to CLI11.
    if (eq == std::string::npos || arg.rfind("--", 0) != 0) continue;
    const std::string name = arg.substr(0, eq);
    for (const char* flag : kFlags)
      if (name == flag) return "unexpected value '" + arg.substr(eq + 1) + "' for " + name + " (it takes none)";
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- checks

std::optional<uint64_t> parse_thread_count(const std::string& text) { return parse_decimal_u64(text); }

std::optional<uint8_t> parse_level(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  // One leading sign is accepted and skipped, with a minus remembered for the check at the end:
  // "+6" gives 6 and "-0" gives 0, but "-5" is refused.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches both an empty text and a sign with no digit after it.
  if (i == text.size()) return std::nullopt;
  unsigned value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Leading zeros do no harm, so "007" gives 7. For "10" the value goes from 1 to 10 and is
    // refused here.
    if (value > 9) return std::nullopt;  // also stops overflow of long inputs
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint8_t>(value);
}

const Common& common_of(const Cli& cli) {
  // The written return type is needed: a plain lambda would return a copy, and the function a
  // reference to a dead temporary. Each alternative of Cli must have a member named common for
  // this to compile. The result refers into cli and must not outlive it.
  return std::visit([](const auto& c) -> const Common& { return c.common; }, cli);
}

// Returns either a command with code 0, or no command and the exit code to finish with. Help and
// version that were asked for go to out; errors, and the help shown for an empty command line, go
// to err.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Values v;
  std::unique_ptr<CLI::App> app = cli_command(v);

  if (args.empty()) {
    err << app->help();
    return {std::nullopt, 2};
  }

  try {
    // Thrown inside the try so that it takes the same way out as CLI11's own errors. Nothing is
    // parsed yet at this point, so the usage line shown is the program's.
    if (auto bad = flag_with_value(args)) throw CLI::ArgumentMismatch(*bad);
    // CLI11 takes the arguments last-first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help and version exceptions derive from ParseError, so their handlers must stand before
    // that one, or asking for help would end as a usage error. help() moves on to the subcommand
    // already parsed, so "extract --help" prints the help of extract.
    out << app->help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << app->help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, usage_error(*app, usage_message(*app, args, e), err)};
  }

  if (v.help->parsed()) {
    if (v.help_topic.empty()) {
      // Calls the formatter directly because app->help() would follow the parsed subcommand and
      // print the help of "help" itself.
      out << app->get_formatter()->make_help(app.get(), kProgramName, CLI::AppFormatMode::Normal);
      return {std::nullopt, 0};
    }
    const CLI::App* topic = nullptr;
    for (const CLI::App* sub : {v.extract, v.list, v.test, v.add, v.help}) {
      // check_name also accepts aliases, so "help x" finds extract.
      if (sub->check_name(v.help_topic)) topic = sub;
    }
    if (topic == nullptr) {
      // Forgets that "help" was parsed; otherwise failing_command would stop there and the usage
      // line would be that of help instead of the program's.
      app->clear();
      return {std::nullopt, usage_error(*app, "unrecognized subcommand '" + v.help_topic + "'", err)};
    }
    out << topic->get_formatter()->make_help(topic, full_name(topic), CLI::AppFormatMode::Normal);
    return {std::nullopt, 0};
  }

  if (v.extract->parsed()) {
    Extract x;
    x.archive = arg_path(v.x_archive);
    x.files = v.x_files;
    // Tested by count, not by emptiness, so that an empty value the user typed is still passed on
    // as given.
    if (v.x_from_opt->count() > 0) x.from = v.x_from;
    if (v.x_output_opt->count() > 0) x.output = arg_path(v.x_output);
    x.here = v.x_here;
    x.overwrite = v.x_overwrite;
    x.skip_existing = v.x_skip;
    x.rename_existing = v.x_rename;
    x.common = read_common_args(v.x_common);
    return {Cli{std::move(x)}, 0};
  }
  if (v.list->parsed()) return {Cli{List{arg_path(v.l_archive), read_common_args(v.l_common)}}, 0};
  if (v.test->parsed()) return {Cli{Test{arg_path(v.t_archive), read_common_args(v.t_common)}}, 0};

  // An empty password would silently give an unencrypted archive to
  // someone who asked for a protected one.
  if (v.a_common.password_opt->count() > 0 && v.a_common.password.empty())
    return {std::nullopt,
            usage_error(*app, "the password of add must not be empty (leave out -p for an unencrypted archive)", err)};

  // Only add is left here, since the other four commands have returned above.
  Add a;
  a.archive = arg_path(v.a_archive);
  for (const std::string& f : v.a_files) a.files.push_back(arg_path(f));
  // Cannot be empty: the text passed kLevel or is the initial "6".
  a.level = *parse_level(v.a_level);
  a.overwrite = v.a_overwrite;
  a.common = read_common_args(v.a_common);
  return {Cli{std::move(a)}, 0};
}

}  // namespace quelva::cli

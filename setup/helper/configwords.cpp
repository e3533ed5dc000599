/*
 * Turns the settings reader's results into the window's sentences: first one per file that was not
 * read, with a fix from fixFor, then one per problem. A problem about one of a file's lines is
 * quoted with that line's text. A problem that repeats a file's "is not read" is dropped, because
 * the first pass already said it. Any other problem is given as it stands. fixFor adds a shell
 * command to ConfigNotes::commands only for the cases where one command does the fix.
 */
#include "configwords.h"

#include "portsurvey.h"
#include "portwords.h"

#include <filesystem>
#include <string_view>

namespace portsetup {

namespace {

// Line number (from 1) of text, without its line end, trimmed; a byte order
// mark before the first line is no part of it.
std::string lineOf(std::string_view text, std::size_t number)
{
    // The three bytes are dropped so the first line is quoted without them; for text "a\n  b \r\n"
    // and number 2 the result is "b", and past the last line it is empty.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    for (std::size_t n = 1; n < number; ++n) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos)
            return {};
        text.remove_prefix(end + 1);
    }
    text = text.substr(0, text.find('\n'));
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// What to do about a file not read for why, and the command for it if one
// does it.
std::string fixFor(const std::string &path, const std::string &why, std::vector<std::string> &commands)
{
    const std::string folderPrefix = "its folder ";
    if (why == "it may be written by others") {
        commands.push_back("chmod go-w " + shellWord(path));
        return "let you alone write it: chmod go-w " + printable(path);
    }
    // Must come before the general folder case below, which takes every other reason that starts
    // with "its folder "; for "its folder /etc/x may be written by others" the folder is "/etc/x".
    if (why.starts_with(folderPrefix) && why.ends_with(" may be written by others")) {
        const std::string folder =
            why.substr(folderPrefix.size(),
                       why.size() - folderPrefix.size() - std::string_view(" may be written by others").size());
        commands.push_back("chmod go-w " + shellWord(folder));
        return "let no other user write the folder: chmod go-w " + printable(folder);
    }
    if (why == "it is a symbolic link") {
        std::error_code ec;
        // canonical follows the whole chain of links; a broken chain, or one that ends at
        // something other than a regular file, gets advice but no command.
        const std::filesystem::path target = std::filesystem::canonical(path, ec);
        if (ec || !std::filesystem::is_regular_file(target, ec))
            return "put the file itself there in place of the link, which leads to no file";
        // --remove-destination unlinks the link first, so cp writes a new file in its place rather
        // than writing through the link to the target.
        commands.push_back("cp --remove-destination -- " + shellWord(target.string()) + " " + shellWord(path));
        return "put the file itself there in place of the link: a copy of " + printable(target.string());
    }
    if (why == "it belongs to another user" || why.starts_with(folderPrefix))
        return "keep the file in a folder of your own, in a file of your own";
    if (why == "it is not a regular file")
        return "put a plain text file there";
    if (why.starts_with("it is larger than"))
        return "keep it to the few lines it needs";
    return "check that you may read it";
}

}  // namespace

ConfigNotes configNotes(const std::vector<rfdll::SettingsFile> &files, const rfdll::Settings &settings)
{
    ConfigNotes notes;
    for (const rfdll::SettingsFile &f : files)
        if (!f.ignored.empty())
            notes.lines.push_back(printable(f.path) + " is not read: " + printable(f.ignored) +
                                  ". To fix: " + fixFor(f.path, f.ignored, notes.commands) + ".");
    for (const std::string &problem : settings.problems) {
        bool ofAFile = false;
        for (const rfdll::SettingsFile &f : files) {
            if (!problem.starts_with(f.path + " "))
                continue;
            const std::string rest = problem.substr(f.path.size() + 1);
            if (rest.starts_with("is not read: ")) {
                ofAFile = true;  // said above, with its fix
                break;
            }
            std::size_t number = 0, used = 0;
            // Without the file's text the line cannot be quoted, so this file is passed over, and
            // if no other file matches the problem gets the plain "Left out:" form.
            if (!rest.starts_with("line ") || !f.text)
                continue;
            try {
                number = std::stoul(rest.substr(5), &used);
            } catch (...) {
                continue;
            }
            const std::string marker = " is left out: ";
            const std::size_t at = rest.find(marker);
            if (at == std::string::npos)
                continue;
            ofAFile = true;
            notes.lines.push_back(printable(f.path) + " line " + std::to_string(number) + " is left out: \"" +
                                  printable(lineOf(*f.text, number)) +
                                  "\": " + printable(rest.substr(at + marker.size())) +
                                  ". To fix: correct the line or delete it.");
            break;
        }
        if (!ofAFile)
            notes.lines.push_back("Left out: " + printable(problem) + ".");
    }
    return notes;
}

}  // namespace portsetup

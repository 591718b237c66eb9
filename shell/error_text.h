#pragma once
// How the program words an error for the user.

#include <exception>
#include <string>
#include <string_view>

namespace orvel::shell {

// The application title: the caption of error boxes.
inline constexpr std::string_view kApplicationTitle = "Quarlo Server";
// The program's name, which begins each of its lines on stderr.
inline constexpr std::string_view kProgramName = "orvel-server";
// The main window's caption, also the program's version text.
inline constexpr std::string_view kProgramCaption = "Orvel Server V0.9";

// The text with a "." appended unless it already ends with one.
std::string WithFinalPeriod(std::string_view text);

// The message of an exception as an error box shows it ("." rule applied).
std::string ErrorBoxText(std::exception_ptr error);

}  // namespace orvel::shell

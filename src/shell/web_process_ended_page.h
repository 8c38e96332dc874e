// The page a window of the program shows when the web process that showed its page ended (crashed,
// killed, past its memory limit): the app's own page, in Chinese like the load-error page, with what
// happened, the page's address and a "重新加载" button; F5 and Ctrl+R reload too. The framework shows it
// in the page's place (fw::Builder::web_process_ended_page) and says whether it loads the page again
// at once (the first time) or waits for the person (the second time within a minute).
//
// The page names no command and loads nothing but the address it replaces, which the window's own
// rules judge as any other navigation. Pure; any thread.
#pragma once

#include <string>

namespace korvane::shell {

// kPageHead and the card, with fw::kWebProcessEndedToken once.
const std::string& web_process_ended_page();

}  // namespace korvane::shell

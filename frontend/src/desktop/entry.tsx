// The entry script of "/index.html" in every desktop window. It exports nothing: loading it starts
// the window (startup.tsx).
import "./fonts.css";
import "./entry.css";
import { runDesktopEntry } from "./startup";

void runDesktopEntry();

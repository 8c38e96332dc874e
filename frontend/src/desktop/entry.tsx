// The entry script of "/index.html" in every desktop window. It exports nothing: loading it starts
// the window (app/startup.tsx; the one import of this folder that goes up, see docs/frontend.md).
import "./fonts.css";
import "./entry.css";
import { runDesktopEntry } from "../app/startup";

void runDesktopEntry();

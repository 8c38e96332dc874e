// How long a test may take: only a hang is caught, never slowness. The suite runs on loaded machines,
// at a low priority beside the program's real-window tests (seven times slower than alone has been
// seen), so no test and no wait of a test may fail for taking longer than it does on a quiet one.
export const TEST_TIME_LIMIT_MS = 300_000;

// The router's prefetch loads the code of the target's page as the route table says: a redirect's
// target's, a page's below a row that says so, and nothing for a path the table does not hold.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { eventually } from "../../test/eventually";

const loaded = new Set<string>();

// Each test loads the router and the table afresh, with modules in place of the pages' code that
// record being loaded.
beforeEach(() => {
  vi.resetModules();
  loaded.clear();
  vi.doMock("./views/pages", () => {
    loaded.add("pages");
    return {};
  });
  vi.doMock("./views/settings-dialog", () => {
    loaded.add("settings");
    return {};
  });
});

async function prefetch(...paths: string[]) {
  const { getRouter } = await import("./navigation");
  await import("./routes");
  for (const path of paths) getRouter().prefetch(path);
}

describe("prefetch", () => {
  it.each([["/list"], ["/list/inbox"], ["/calendar"], ["/calendar/week"], ["/agent"], ["/agent/chat"], ["/plan"]])(
    "%s loads the pages' code",
    async (path) => {
      await prefetch(path);
      await eventually(() => expect(loaded).toContain("pages"));
    },
  );

  it.each([["/calendar/year"], ["/today"], ["/"], ["/nowhere"]])("%s loads no page's code", async (path) => {
    // The settings' code, asked for after it, has loaded: a load asked for first would have too.
    await prefetch(path, "/settings");
    await eventually(() => expect(loaded).toContain("settings"));
    expect(loaded).not.toContain("pages");
  });
});

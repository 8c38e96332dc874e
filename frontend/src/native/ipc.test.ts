// The IPC module's calls as the generated declarations type them: a name the shell does not serve,
// arguments of the wrong shape and an answer used as the wrong type are refused by tsc (npm test),
// before any test runs. An `@ts-expect-error` whose line compiles is itself an error.
import { describe, expectTypeOf, it } from "vitest";
import { invokeDesktop, invokeFramework } from "./ipc";

// Never called: the calls are here for tsc, and outside the desktop they would only reject.
async function typedCalls() {
  expectTypeOf(invokeFramework("plugin:image|size", { rid: 1 })).resolves.toEqualTypeOf<{
    width: number;
    height: number;
  }>();
  expectTypeOf(invokeFramework("plugin:image|rgba", { rid: 1 })).resolves.toEqualTypeOf<number[]>();
  expectTypeOf(invokeFramework("plugin:clipboard-manager|read_image", {})).resolves.toEqualTypeOf<number>();
  expectTypeOf(invokeDesktop("desktop_identity_status", {})).resolves.toEqualTypeOf<{
    locked: boolean;
    epoch: number;
  } | null>();

  // @ts-expect-error a misspelt name
  await invokeFramework("plugin:image|sizee", { rid: 1 });
  // @ts-expect-error a misspelt name
  await invokeDesktop("desktop_identity_statsu", {});
  // @ts-expect-error the program's own commands are not the framework's (invokeDesktop calls them)
  await invokeFramework("desktop_identity_status", {});
  // @ts-expect-error a resource id is a number
  await invokeFramework("plugin:image|size", { rid: "7" });
  // @ts-expect-error an argument missing
  await invokeFramework("plugin:image|size", {});
  // @ts-expect-error arguments the command does not take
  await invokeFramework("plugin:clipboard-manager|read_text", { rid: 7 });
  // @ts-expect-error the arguments left out
  await invokeFramework("plugin:updater|check");
  // @ts-expect-error the size is a record, not text
  const size: string = await invokeFramework("plugin:image|size", { rid: 1 });
  return size;
}

describe("the IPC module's calls", () => {
  it("are typed by the generated declarations: names, arguments and answers", () => {
    expectTypeOf(typedCalls).toBeFunction();
  });
});

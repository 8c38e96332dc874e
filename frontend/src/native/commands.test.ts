// The generated declarations as callers see them: the page API's options and the answers they give.
// Checked by tsc (npm test), so a wrong type fails before any test runs.
import { describe, expectTypeOf, it } from "vitest";
import type { BytesAnswer, Invoke } from "./commands";

const invoke = (async () => null) as unknown as Invoke;
const chunk = { runId: "r", fileId: 0, offset: 0, length: 1 };

describe("the generated Invoke", () => {
  it("answers byte arrays as Uint8Arrays only when the options ask for them", () => {
    expectTypeOf(invoke("desktop_migration_read_chunk", chunk)).resolves.toEqualTypeOf<number[]>();
    expectTypeOf(invoke("desktop_migration_read_chunk", chunk, { headers: {} })).resolves.toEqualTypeOf<number[]>();
    expectTypeOf(invoke("desktop_migration_read_chunk", chunk, { bytes: true })).resolves.toEqualTypeOf<Uint8Array>();
    expectTypeOf(
      invoke("desktop_migration_read_chunk", chunk, { into: new Uint8Array(1) }),
    ).resolves.toEqualTypeOf<Uint8Array>();
    expectTypeOf(
      invoke("desktop_attachment_read", { generation: 1, downloadId: "d" }, { bytes: true }),
    ).resolves.toEqualTypeOf<{
      bytes: Uint8Array;
      done: boolean;
    }>();
    // Not known before the call: either form.
    const asked: boolean = chunk.offset === 0;
    expectTypeOf(invoke("desktop_migration_read_chunk", chunk, { bytes: asked })).resolves.toEqualTypeOf<
      number[] | Uint8Array
    >();
  });

  it("leaves answers without byte arrays as they are", () => {
    expectTypeOf(invoke("desktop_migration_read_manifest", { runId: "r" }, { bytes: true })).resolves.toEqualTypeOf<{
      size: number;
      sha256: string;
    }>();
    expectTypeOf<BytesAnswer<string | null>>().toEqualTypeOf<string | null>();
    expectTypeOf<BytesAnswer<unknown>>().toEqualTypeOf<unknown>();
  });

  it("turns the members of records into Uint8Arrays, not the elements of arrays", () => {
    type Response = { status: number; headers: [string, string][]; body: number[]; inner: { bytes: number[] } | null };
    expectTypeOf<BytesAnswer<Response>>().toEqualTypeOf<{
      status: number;
      headers: [string, string][] | Uint8Array;
      body: Uint8Array;
      inner: { bytes: Uint8Array } | null;
    }>();
    expectTypeOf<BytesAnswer<{ list: { bytes: number[] }[] }>>().toEqualTypeOf<{
      list: { bytes: number[] }[] | Uint8Array;
    }>();
  });

  it("refuses an into that is not a Uint8Array", () => {
    // @ts-expect-error options.into must be a Uint8Array
    void invoke("desktop_migration_read_chunk", chunk, { into: new Uint16Array(1) });
  });
});

// The bootstrap record of a signed-in account as the native side answers it, for the entry's tests.
export const bootstrapRecord = {
  schemaVersion: 1,
  ownerId: "user-1",
  migrationState: "verified",
  hostQualified: true,
  apiOrigin: "https://api.korvane.test",
  generation: 4,
  localSession: { user: { id: "user-1", name: "Ada" }, session: { id: "s", userId: "user-1" } },
};

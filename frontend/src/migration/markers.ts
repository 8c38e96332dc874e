// The migration's constants that both its pages name: the chunk limit and the two local-storage
// markers of a target origin. A module of its own, so the target page's driver does not carry the
// library a second time.
export const CHUNK_BYTES = 262_144;
/** The id of the run whose restore has begun changing this origin. */
export const RUN_MARKER_KEY = "korvane-desktop-migration:run";
/** The id of the run verified on this origin (written by the target page). */
export const ACTIVATION_MARKER_KEY = "korvane-desktop-migration:activated";

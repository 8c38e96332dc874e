// A code-split module that the entry imports.
export function double(value) {
  return value * 2;
}

// A rejection handler that does nothing (`.catch(() => {})`, `.then(use, () => undefined)`) makes a
// failure vanish without a trace. Such a handler either handles the failure (logs it with its
// context, shows it, retries) or carries a comment that says why nothing is to be done. Empty
// `catch {}` blocks are core eslint's `no-empty`, which accepts a comment the same way.

/** True when `node` is a function that ignores its argument and does nothing. */
function doesNothing(node) {
  if (node.type !== "ArrowFunctionExpression" && node.type !== "FunctionExpression") return false;
  if (node.params.length > 0) return false;
  const body = node.body;
  if (body.type === "BlockStatement") return body.body.length === 0;
  if (body.type === "Identifier") return body.name === "undefined";
  return body.type === "UnaryExpression" && body.operator === "void" && body.argument.type === "Literal";
}

/** The rejection handler of a `.catch(handler)` or `.then(fulfilled, handler)` call, if any. */
function rejectionHandler(call) {
  const callee = call.callee;
  if (callee.type !== "MemberExpression" || callee.computed || callee.property.type !== "Identifier") return null;
  if (callee.property.name === "catch") return call.arguments[0] ?? null;
  if (callee.property.name === "then") return call.arguments[1] ?? null;
  return null;
}

/** @type {import("eslint").Rule.RuleModule} */
export const noSilentCatch = {
  meta: {
    type: "problem",
    docs: { description: "A rejection handler that does nothing says why in a comment" },
    schema: [],
    messages: {
      silent:
        "This rejection handler drops the failure without a trace: handle it (log it with its context, " +
        "show it, retry) or say in a comment inside the handler why nothing is to be done.",
    },
  },
  create(context) {
    const source = context.sourceCode;
    return {
      CallExpression(call) {
        const handler = rejectionHandler(call);
        if (!handler || !doesNothing(handler)) return;
        if (source.getCommentsInside(handler).length > 0 || source.getCommentsBefore(handler).length > 0) return;
        context.report({ node: handler, messageId: "silent" });
      },
    };
  },
};

// The link shim: an anchor whose plain clicks navigate inside the page (push or replace).
import { type AnchorHTMLAttributes, forwardRef, type MouseEvent } from "react";
import { getRouter, sameOrigin } from "./navigation";

export type LinkHref = string | { pathname?: string; search?: string; hash?: string };

export interface LinkProps extends Omit<AnchorHTMLAttributes<HTMLAnchorElement>, "href"> {
  href: LinkHref;
  replace?: boolean;
  scroll?: boolean;
  prefetch?: boolean | null;
}

export function linkHref(href: LinkHref): string {
  return typeof href === "string" ? href : `${href.pathname ?? ""}${href.search ?? ""}${href.hash ?? ""}`;
}

/** Whether the browser keeps a click rather than the router. */
export function browserHandlesClick(
  event: MouseEvent<HTMLAnchorElement>,
  target: string | undefined,
  href: string,
): boolean {
  if (event.defaultPrevented || event.button !== 0) return true;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return true;
  if (target === "_blank" || event.currentTarget.hasAttribute("download")) return true;
  try {
    return !sameOrigin(new URL(href, window.location.href), new URL(window.location.href));
  } catch {
    return true;
  }
}

export const Link = forwardRef<HTMLAnchorElement, LinkProps>(function Link(
  { href, replace, scroll, prefetch: _prefetch, onClick, target, ...rest },
  ref,
) {
  const text = linkHref(href);
  return (
    <a
      {...rest}
      ref={ref}
      href={text}
      target={target}
      onClick={(event) => {
        onClick?.(event);
        if (browserHandlesClick(event, target, text)) return;
        event.preventDefault();
        const router = getRouter();
        const options = scroll === undefined ? undefined : { scroll };
        if (replace) router.replace(text, options);
        else router.push(text, options);
      }}
    />
  );
});

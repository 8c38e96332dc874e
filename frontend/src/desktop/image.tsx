// The image shim: a plain <img> (no optimisation service in the desktop).
import type { CSSProperties, ImgHTMLAttributes } from "react";

export interface ImageProps extends Omit<ImgHTMLAttributes<HTMLImageElement>, "src"> {
  src: string | { src: string };
  fill?: boolean;
  priority?: boolean;
  quality?: number;
  unoptimized?: boolean;
}

export function Image({
  src,
  fill,
  priority,
  quality: _quality,
  unoptimized: _unoptimized,
  style,
  loading,
  alt,
  ...rest
}: ImageProps) {
  const base: CSSProperties = fill ? { position: "absolute", inset: 0, width: "100%", height: "100%" } : {};
  return (
    <img
      {...rest}
      alt={alt ?? ""}
      src={typeof src === "string" ? src : src.src}
      loading={priority ? "eager" : (loading ?? "lazy")}
      style={{ ...base, ...style }}
    />
  );
}

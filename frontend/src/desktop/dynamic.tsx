// The lazy-component shim: loads its implementation on first render, showing `loading` meanwhile.
import { type ComponentType, lazy, Suspense } from "react";

export interface DynamicLoadingProps {
  isLoading: boolean;
  pastDelay: boolean;
  error: Error | null;
}

export interface DynamicOptions {
  loading?: ComponentType<DynamicLoadingProps>;
  ssr?: boolean;
}

type Loaded<P> = ComponentType<P> | { default: ComponentType<P> };

export function dynamic<P extends object>(
  loader: () => Promise<Loaded<P>>,
  options: DynamicOptions = {},
): ComponentType<P> {
  const Lazy = lazy(async () => {
    const loaded = await loader();
    return { default: "default" in loaded && loaded.default ? loaded.default : (loaded as ComponentType<P>) };
  });
  const Loading = options.loading;
  const Loaded = Lazy as unknown as ComponentType<P>;
  return function DynamicComponent(props: P) {
    return (
      <Suspense fallback={Loading ? <Loading isLoading pastDelay error={null} /> : null}>
        <Loaded {...props} />
      </Suspense>
    );
  };
}

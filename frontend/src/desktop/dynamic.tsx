// The lazy-component shim: loads its implementation on first render, showing `loading` meanwhile. A
// render error or code that failed to load shows the recovery view in the component's place; another
// path tries again.
import { type ComponentType, lazy, Suspense } from "react";
import { usePathname } from "./navigation";
import { RecoveryBoundary } from "./recovery-boundary";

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
  const load = () =>
    lazy(async () => {
      try {
        const loaded = await loader();
        return { default: "default" in loaded && loaded.default ? loaded.default : (loaded as ComponentType<P>) };
      } catch (error) {
        // React keeps a lazy component's failure for good: a later mount loads afresh.
        Loaded = load();
        throw error;
      }
    }) as unknown as ComponentType<P>;
  let Loaded = load();
  const Loading = options.loading;
  return function DynamicComponent(props: P) {
    return (
      <RecoveryBoundary key={usePathname()} scope="page">
        <Suspense fallback={Loading ? <Loading isLoading pastDelay error={null} /> : null}>
          <Loaded {...props} />
        </Suspense>
      </RecoveryBoundary>
    );
  };
}

import {
  createRootRoute,
  createRoute,
  createRouter,
  lazyRouteComponent,
  type ErrorComponentProps,
} from '@tanstack/react-router';
import { RootLayout } from './root-layout';

// The router draws no error screen of its own: errors go on to the frame's error boundary.
function PassErrorOn({ error }: ErrorComponentProps): never {
  throw error;
}

function NotFound() {
  return <>Not Found</>;
}

const rootRoute = createRootRoute({ component: RootLayout, notFoundComponent: NotFound });

const indexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/',
  component: lazyRouteComponent(() => import('../pages/dashboard'), 'component'),
});

const settingsRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/settings',
  component: lazyRouteComponent(() => import('../pages/settings'), 'component'),
});

const routeTree = rootRoute.addChildren([indexRoute, settingsRoute]);

export function createAppRouter() {
  return createRouter({
    routeTree,
    defaultPreload: 'intent',
    defaultErrorComponent: PassErrorOn,
    defaultPendingComponent: () => null,
  });
}

declare module '@tanstack/react-router' {
  interface Register {
    router: ReturnType<typeof createAppRouter>;
  }
}

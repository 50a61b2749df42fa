import { useQueryClient } from '@tanstack/react-query';
import { Outlet } from '@tanstack/react-router';
import { useEffect, useRef, useState } from 'react';
import { ConnectionScreen } from '../health/connection-screen';
import { StartupOverlay } from '../health/startup-overlay';
import { useHealthMonitor } from '../health/use-health-monitor';
import { isDesktop } from '../runtime/desktop';
import { Toaster } from '../shared/ui/toaster';
import { AppErrorBoundary } from './app-error-boundary';

const OVERLAY_KEPT_MS = 500;

export function RootLayout() {
  const health = useHealthMonitor();
  const [desktop] = useState(isDesktop);
  const [overlayOpen, setOverlayOpen] = useState(desktop);
  const queryClient = useQueryClient();
  const wasHealthy = useRef(false);

  useEffect(() => {
    console.log('[PelorinApp] Root component mounted');
    return () => console.log('[PelorinApp] Root component unmounted');
  }, []);

  // The overlay goes 500 ms after the first probe's result, for good.
  useEffect(() => {
    if (!overlayOpen || health.lastCheckTime === null) return;
    const timer = setTimeout(() => setOverlayOpen(false), OVERLAY_KEPT_MS);
    return () => clearTimeout(timer);
  }, [overlayOpen, health.lastCheckTime]);

  // Requests that failed while the engine was not answering yet (the desktop draws the page
  // beneath the start-up overlay) are read again once it answers.
  useEffect(() => {
    if (health.isHealthy && !wasHealthy.current) {
      void queryClient.refetchQueries({ type: 'active', predicate: (query) => query.state.status === 'error' });
    }
    wasHealthy.current = health.isHealthy;
  }, [health.isHealthy, queryClient]);

  const showConnectionScreen = !health.isHealthy && !overlayOpen;
  return (
    <AppErrorBoundary>
      <div className="min-h-screen bg-background text-foreground">
        {showConnectionScreen ? (
          <ConnectionScreen
            onRetry={health.retry}
            retryCount={health.retryCount}
            maxRetries={health.maxRetries}
            nextRetryIn={health.nextRetryIn}
            error={health.error}
          />
        ) : (
          <Outlet />
        )}
        <Toaster />
        {desktop && <StartupOverlay isOpen={overlayOpen} />}
      </div>
    </AppErrorBoundary>
  );
}

import { Folder, Link, Server, SlidersHorizontal, Webhook, Zap, type LucideIcon } from '../../shared/icons';
import type { ReactNode } from 'react';
import type { EngineConfig } from '../../shared/engine-types';
import { Badge } from '../../shared/ui/badge';
import { Tooltip, TooltipContent, TooltipTrigger } from '../../shared/ui/tooltip';
import {
  mshBadgeText,
  overrideLines,
  shownHost,
  sinkLine,
  sinksBadgeText,
  watchedDirectory,
  watcherBadgeText,
} from './config-strip-rules';
import { useLanIp } from './use-lan-ip';
import { useServiceMode } from './use-service-mode';

interface StripBadgeProps {
  label: string;
  icon: LucideIcon;
  active: boolean;
  outlineWhenInactive?: boolean;
  title: string;
  children: ReactNode;
}

function StripBadge({ label, icon: Icon, active, outlineWhenInactive = false, title, children }: StripBadgeProps) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Badge variant={active ? 'default' : outlineWhenInactive ? 'outline' : 'secondary'} className="cursor-help">
          <Icon />
          {label}
        </Badge>
      </TooltipTrigger>
      <TooltipContent align="start" className="text-left">
        <div className="font-semibold">{title}</div>
        <div className="space-y-0.5 text-xs">{children}</div>
      </TooltipContent>
    </Tooltip>
  );
}

/** The engine configuration at a glance: one badge per part, details in tooltips. */
export function ConfigStrip({ config }: { config: EngineConfig }) {
  const serviceMode = useServiceMode();
  const lanIp = useLanIp();
  const host = shownHost(config.tcp?.host ?? '', lanIp);
  const directory = watchedDirectory(config.watcher);
  const overrides = overrideLines(config.msh_overrides);
  const sinks = config.sinks ?? [];

  return (
    <div className="flex flex-wrap items-center gap-2 rounded-lg border bg-muted/50 p-3" data-testid="config-strip">
      {serviceMode.mode !== null && (
        <StripBadge
          label={serviceMode.isEmbedded ? 'Embedded' : 'External'}
          icon={serviceMode.isEmbedded ? Zap : Link}
          active={serviceMode.isEmbedded}
          outlineWhenInactive
          title="Service Mode"
        >
          {serviceMode.isEmbedded ? (
            <>
              <div>Mode: Embedded ⚡</div>
              <div className="text-muted-foreground">Running as in-process library</div>
            </>
          ) : (
            <>
              <div>Mode: External 🔗</div>
              <div className="text-muted-foreground">Connected to system service</div>
            </>
          )}
        </StripBadge>
      )}
      <StripBadge label={`TCP: ${host}:${config.tcp?.port}`} icon={Server} active={config.tcp?.enabled === true} title="MLLP TCP Server">
        <div>Host: {host}</div>
        <div>Port: {config.tcp?.port}</div>
        <div>Status: {config.tcp?.enabled ? 'Enabled ✓' : 'Disabled'}</div>
      </StripBadge>
      <StripBadge label={watcherBadgeText(directory)} icon={Folder} active={config.watcher?.enabled === true} title="File Watcher">
        {directory !== null ? (
          <>
            <div>Directory: {directory}</div>
            <div>Status: Enabled ✓</div>
          </>
        ) : (
          <div>Status: Disabled</div>
        )}
      </StripBadge>
      <StripBadge label={mshBadgeText(overrides.length)} icon={SlidersHorizontal} active={overrides.length > 0} title="HL7 MSH Overrides">
        {overrides.length > 0 ? overrides.map((line) => <div key={line}>{line}</div>) : <div>No overrides configured</div>}
      </StripBadge>
      <StripBadge label={sinksBadgeText(sinks)} icon={Webhook} active={sinks.length > 0} title="Webhook Sinks">
        {sinks.length > 0 ? (
          sinks.map((sink, index) => <div key={index}>{sinkLine(sink)}</div>)
        ) : (
          <div>No webhook sinks configured</div>
        )}
      </StripBadge>
    </div>
  );
}

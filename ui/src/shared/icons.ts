// The icons the interface uses, each taken from its own module: importing the icon set's index
// would make every build read all of its two thousand icon modules.
export type { LucideIcon } from 'lucide-react';
export { default as Activity } from 'lucide-react/dist/esm/icons/activity.js';
export { default as AlertCircle } from 'lucide-react/dist/esm/icons/circle-alert.js';
export { default as AlertTriangle } from 'lucide-react/dist/esm/icons/triangle-alert.js';
export { default as ArrowLeft } from 'lucide-react/dist/esm/icons/arrow-left.js';
export { default as Check } from 'lucide-react/dist/esm/icons/check.js';
export { default as ChevronDown } from 'lucide-react/dist/esm/icons/chevron-down.js';
export { default as ChevronLeft } from 'lucide-react/dist/esm/icons/chevron-left.js';
export { default as ChevronRight } from 'lucide-react/dist/esm/icons/chevron-right.js';
export { default as ChevronUp } from 'lucide-react/dist/esm/icons/chevron-up.js';
export { default as Clock } from 'lucide-react/dist/esm/icons/clock.js';
export { default as Copy } from 'lucide-react/dist/esm/icons/copy.js';
export { default as Folder } from 'lucide-react/dist/esm/icons/folder.js';
export { default as Info } from 'lucide-react/dist/esm/icons/info.js';
export { default as Link } from 'lucide-react/dist/esm/icons/link.js';
export { default as Loader2 } from 'lucide-react/dist/esm/icons/loader-circle.js';
export { default as Pencil } from 'lucide-react/dist/esm/icons/square-pen.js';
export { default as Plus } from 'lucide-react/dist/esm/icons/plus.js';
export { default as RefreshCw } from 'lucide-react/dist/esm/icons/refresh-cw.js';
export { default as Server } from 'lucide-react/dist/esm/icons/server.js';
export { default as Settings } from 'lucide-react/dist/esm/icons/settings.js';
export { default as SlidersHorizontal } from 'lucide-react/dist/esm/icons/sliders-horizontal.js';
export { default as Trash2 } from 'lucide-react/dist/esm/icons/trash-2.js';
export { default as Webhook } from 'lucide-react/dist/esm/icons/webhook.js';
export { default as X } from 'lucide-react/dist/esm/icons/x.js';
export { default as Zap } from 'lucide-react/dist/esm/icons/zap.js';

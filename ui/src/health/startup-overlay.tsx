import { Activity, Loader2 } from '../shared/icons';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../shared/ui/card';

export function StartupOverlay({ isOpen }: { isOpen: boolean }) {
  if (!isOpen) return null;
  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60 backdrop-blur-sm">
      <Card className="mx-4 w-full max-w-md shadow-2xl">
        <CardHeader className="text-center">
          <div className="mx-auto mb-2 flex h-12 w-12 items-center justify-center rounded-full bg-blue-50">
            <Activity className="h-6 w-6 animate-pulse text-blue-600" />
          </div>
          <CardTitle>Starting Pelorin</CardTitle>
          <CardDescription className="text-base">Initializing HL7 message broker...</CardDescription>
        </CardHeader>
        <CardContent>
          <p className="flex items-center justify-center gap-2 text-sm text-muted-foreground">
            <Loader2 className="h-4 w-4 animate-spin" />
            Please wait while Pelorin initializes...
          </p>
        </CardContent>
      </Card>
    </div>
  );
}
